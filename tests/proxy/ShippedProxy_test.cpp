// The proxy file shipped in data/ must be what this program's generator writes, so
// a fresh checkout serves the right proxy even before its first refresh.
// RESTDESK_UPDATE_SHIPPED_PROXY=1 rewrites it from the generator.

#include <cstdlib>

#include <gtest/gtest.h>

#include "proxy/ProxyTestSupport.h"
#include "web/Unit2.h"

namespace {

namespace fs = std::filesystem;
using namespace proxytest;

// The text without its third line, the time stamp.
std::string WithoutTimeStamp(const std::string& text) {
  size_t start = 0;
  for (int line = 0; line < 2 && start != std::string::npos; ++line)
    start = text.find("\r\n", start) + 2;
  const size_t end = text.find("\r\n", start);
  if (end == std::string::npos)
    return text;
  return text.substr(0, start) + text.substr(end + 2);
}

TEST(ShippedProxy, MatchesWhatTheGeneratorWrites) {
  TScratchDir scratch;
  web::TWebModule2 module;
  proxy::TDSProxyGenerator& generator = module.DSProxyGenerator1();
  generator.SetTargetDirectory(scratch.Dir());
  generator.SetTargetUnitName("serverfunctions.js");
  generator.Write();
  const std::string generated = ReadFile(scratch.Path() / "serverfunctions.js");

  const fs::path shipped =
      fs::path(RESTDESK_TEST_DATA_DIR).parent_path().parent_path() / "data/js/serverfunctions.js";
  if (const char* update = std::getenv("RESTDESK_UPDATE_SHIPPED_PROXY"); update && *update == '1')
    WriteFile(shipped, generated);

  const std::string expected = ReadFile(shipped);
  ASSERT_FALSE(expected.empty()) << shipped;
  EXPECT_TRUE(WithoutTimeStamp(expected) == WithoutTimeStamp(generated))
      << shipped << " differs from the generator's output";
  EXPECT_EQ(expected.substr(0, 3), "\xEF\xBB\xBF");
}

} // namespace

// The provider bound to the program's own host, as the web module owns it.
#include <gtest/gtest.h>

#include "app/Unit2.h"
#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyErrors.h"
#include "proxy/ProxyTestSupport.h"
#include "server/DSServer.h"

namespace {

using namespace proxytest;

// Joins a row's fields into one string, so one comparison covers the row and a failure prints both
// rows whole. A missing Name or DBType becomes "<null>", which keeps it apart from an empty name
// or a zero.
std::string Describe(const server::TMethodParameterRow& r) {
  return r.MethodAlias + "|" + r.ServerClassName + "|" + r.MethodName + "|" +
         r.Name.value_or("<null>") + "|" + r.ParameterTypeName + "|" + r.ParameterTypeUnit + "|" +
         std::to_string(r.ParameterDirection) + "|" +
         (r.DBType ? std::to_string(*r.DBType) : "<null>") + "|" +
         std::to_string(r.DBParameterDirection);
}

TEST(HostMetaData, ProgramHostReportsTheExpectedTable) {
  web::TWebModule2 module;
  std::optional<TMethodParametersTable> table =
      proxy::ReadServerMethodParameters(module.DSServer1());
  ASSERT_TRUE(table);
  TMethodParametersTable expected = ProgramTable();
  // Stops the test on a size mismatch, because the loop indexes the table by the expected row
  // count.
  ASSERT_EQ(table->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Describe((*table)[i]), Describe(expected[i])) << "row " << i;
}

TEST(HostMetaData, LoaderFillsModelFromHostAndNeedsAStartedHost) {
  web::TWebModule2 module;
  proxy::TDSServerMetaDataProvider provider({"DSServerMetaDataProvider1", &module.DSServer1()});
  auto loader = provider.GetProvider();
  ASSERT_NE(loader, nullptr);
  proxy::TDSProxyMetadata metadata;
  loader->Load(metadata);
  ASSERT_EQ(metadata.Classes.size(), 3u);
  EXPECT_EQ(metadata.Classes[0].Methods.size(), 31u);
  EXPECT_EQ(metadata.Classes[1].Methods.size(), 16u);
  EXPECT_EQ(metadata.Classes[2].Methods.size(), 2u);

  // The loader was obtained while the host ran. Its second Load has to raise an error, which shows
  // that it asks the host again and does not reuse the rows it read before.
  module.DSServer1().Stop();
  try {
    loader->Load(metadata);
    // Reached only when Load returns normally; FAIL then records the failure and leaves the test.
    FAIL() << "no error";
  } catch (const proxy::TDSProxyException& e) {
    EXPECT_STREQ(e.what(), "No connection");
  }
}

} // namespace

// The browser files a program writes with --write-proxy: the same text as the refresh of a
// stale file at request time, every listed file, and failures reported, not thrown.

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "app/Unit2.h"
#include "proxy/ProxyTestSupport.h"
#include "web/BrowserFiles.h"
#include "web/WebTestSupport.h"

namespace {

namespace fs = std::filesystem;
using proxytest::ReadFile;

// The text without its third line, the time stamp.
std::string WithoutTimeStamp(const std::string& text) {
  // After two rounds start is at the third line. For "a\r\nb\r\nT\r\nc" it goes 0, 3, 6, end is 7,
  // and the result is "a\r\nb\r\nc". A third line without a line end leaves the text as it was.
  size_t start = 0;
  for (int line = 0; line < 2 && start != std::string::npos; ++line)
    start = text.find("\r\n", start) + 2;
  const size_t end = text.find("\r\n", start);
  if (end == std::string::npos)
    return text;
  return text.substr(0, start) + text.substr(end + 2);
}

const hosting::TWebModuleClass ModuleClass = hosting::WebModuleClassOf<web::TWebModule2>();

TEST(BrowserFiles, WritesWhatTheRequestTimeRefreshWrites) {
  webtest::TScratchDirectory programDir;
  // An empty file is enough here: the test uses only its time, as the program's age.
  programDir.Write("restdesk", "");
  const std::string stale = programDir.Write("js/serverfunctions.js", "var stale;");
  // One hour older than the program file makes the script stale, which is what lets the request
  // rewrite it.
  fs::last_write_time(stale,
                      fs::last_write_time(programDir.Path() + "/restdesk") - std::chrono::hours(1));
  {
    // The module and the exchange are gone before the file is read back below.
    web::TWebModule2 module;
    webtest::TExchange exchange({"GET", "/js/serverfunctions.js"});
    ASSERT_TRUE(module.DispatchRequest(exchange.Request, exchange.Response));
    ASSERT_EQ(exchange.Response.StatusCode(), 200);
  }
  const std::string refreshed = ReadFile(stale);
  // Shows that the request did rewrite the file, so the comparison below has a real reference.
  ASSERT_NE(refreshed, "var stale;");

  proxytest::TScratchDir output;
  std::ostringstream err;
  ASSERT_EQ(web::WriteProxyFiles(ModuleClass, output.Path().string(), "restdesk", err), 0)
      << err.str();
  EXPECT_EQ(err.str(), "");
  const std::string written = ReadFile(output.Path() / "js/serverfunctions.js");
  // The file starts with the three bytes of the UTF-8 byte order mark.
  EXPECT_EQ(written.substr(0, 3), "\xEF\xBB\xBF");
  // The two texts are made at different moments, so the stamp line is cut from both. A mismatch
  // reports false instead of printing two whole files.
  EXPECT_TRUE(WithoutTimeStamp(written) == WithoutTimeStamp(refreshed));
}

TEST(BrowserFiles, WritesEveryListedFileCreatingDirectories) {
  proxytest::TScratchDir output;
  // Neither "a" nor "b" exists yet, so the writer has to create both levels.
  const fs::path nested = output.Path() / "a/b";
  std::ostringstream err;
  ASSERT_EQ(web::WriteProxyFiles(ModuleClass, nested.string(), "restdesk", err), 0) << err.str();
  // With an empty list the loop below would pass without checking a single file.
  ASSERT_FALSE(web::GeneratedFiles().empty());
  for (const web::TGeneratedFile& file : web::GeneratedFiles())
    EXPECT_GT(fs::file_size(nested / file.RelativePath), 0u) << file.RelativePath;
}

TEST(BrowserFiles, FailuresAreReportedWithTheProgramName) {
  proxytest::TScratchDir scratch;
  // A regular file cannot hold a directory, so creating "plain-file/out" must fail whatever rights
  // the user has.
  proxytest::WriteFile(scratch.Path() / "plain-file", "x");
  const struct {
    const char* Name;
    hosting::TWebModuleClass Module;
    std::string Directory;
    // Just the start of the expected text: the first row has no line end, since the words after
    // the path are left open.
    std::string Message;
  } rows[] = {
      {"directory under a file", ModuleClass, (scratch.Path() / "plain-file/out").string(),
       "calc: cannot write " + (scratch.Path() / "plain-file/out/js/serverfunctions.js").string()},
      {"module without generator", hosting::WebModuleClassOf<web::TWebModule>(),
       scratch.Path().string(), "calc: the web module has no proxy generator\n"},
      {"empty directory", ModuleClass, "", "calc: the output directory is empty\n"},
  };
  for (const auto& row : rows) {
    std::ostringstream err;
    EXPECT_EQ(web::WriteProxyFiles(row.Module, row.Directory, "calc", err), 1) << row.Name;
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    EXPECT_EQ(err.str().rfind(row.Message, 0), 0u) << row.Name << ": " << err.str();
  }
}

TEST(BrowserFiles, OptionForProgramsWithoutTheirOwnParser) {
  proxytest::TScratchDir scratch;
  const std::string dir = scratch.Path().string();
  // A named string, because the rows keep bare pointers into it and into dir until the loop ends.
  const std::string joined = "--write-proxy=" + dir + "/joined";
  const struct {
    const char* Name;
    std::vector<const char*> Argv;
    // No value means the option is absent and the program goes on; 0 means the files were written,
    // 2 that the directory is missing.
    std::optional<int> Status;
    std::string Written; // directory expected to hold the proxy
    std::string Err;
  } rows[] = {
      {"absent", {"/usr/bin/calc", "--port", "8080"}, std::nullopt, "", ""},
      {"no arguments", {"calc"}, std::nullopt, "", ""},
      {"separate value", {"calc", "--write-proxy", dir.c_str()}, 0, dir, ""},
      {"joined value", {"calc", joined.c_str()}, 0, dir + "/joined", ""},
      {"missing value",
       {"/usr/bin/calc", "--write-proxy"},
       2,
       "",
       "calc: option --write-proxy needs a directory\n"},
  };
  for (const auto& row : rows) {
    std::ostringstream err;
    // The vector has no null pointer after its last entry, so the count alone tells where the
    // arguments end.
    const std::optional<int> status = web::HandleWriteProxyOption(
        static_cast<int>(row.Argv.size()), row.Argv.data(), ModuleClass, err);
    EXPECT_EQ(status, row.Status) << row.Name;
    EXPECT_EQ(err.str(), row.Err) << row.Name;
    // Rows that write nothing leave Written empty and skip the file check.
    if (!row.Written.empty()) {
      EXPECT_TRUE(fs::exists(row.Written + "/js/serverfunctions.js")) << row.Name;
    }
  }
}

} // namespace

namespace {

TEST(BrowserFiles, DescriptionIsWhatTheProgramServes) {
  proxytest::TScratchDir output;
  std::ostringstream err;
  ASSERT_EQ(web::WriteProxyFiles(ModuleClass, output.Path().string(), "restdesk", err), 0)
      << err.str();
  // The same module class that wrote the files now answers a request, so the written description
  // and the served one can be compared whole.
  web::TWebModule2 module;
  webtest::TExchange exchange({"GET", "/openapi.json"});
  ASSERT_TRUE(module.DispatchRequest(exchange.Request, exchange.Response));
  EXPECT_TRUE(ReadFile(output.Path() / "openapi.json") == webtest::BodyOf(exchange.Response));
  EXPECT_NE(ReadFile(output.Path() / "js/serverfunctions.module.d.ts")
                .find("ReverseString(Value: string): Promise<string>;"),
            std::string::npos);
}

} // namespace

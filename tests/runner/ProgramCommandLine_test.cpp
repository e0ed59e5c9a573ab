// The command line as a program other than restdesk gets it from the runner.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runner/CommandLine.h"

namespace {

using runner::TCommandLine;
using runner::TProgramText;
using runner::TRunMode;

const TProgramText Windowless{.Name = "notes", .Version = "2.1", .HasWindow = false};

std::optional<std::string> NoFile(const std::string&) {
  return std::nullopt;
}

TEST(ProgramCommandLine, WindowlessProgramServesWithoutHeadless) {
  struct TCase {
    std::vector<std::string> Arguments;
    TRunMode Mode;
    std::string Error; // for UsageError
  };
  const std::vector<TCase> cases = {
      {{}, TRunMode::Headless, ""},
      {{"--port", "0"}, TRunMode::Headless, ""},
      {{"--port", "65535", "--bind", "::1"}, TRunMode::Headless, ""},
      {{"--headless", "--port", "1"}, TRunMode::Headless, ""},
      {{"--write-proxy", "out"}, TRunMode::WriteProxy, ""},
      {{"--hash-password"}, TRunMode::HashPassword, ""},
      {{"--version"}, TRunMode::Version, ""},
      {{"--port", "65536"},
       TRunMode::UsageError,
       "option --port: '65536' is not a port number (0 to 65535, in decimal)"},
      {{"--port", "-1"},
       TRunMode::UsageError,
       "option --port: '-1' is not a port number (0 to 65535, in decimal)"},
      {{"--port", "8o"},
       TRunMode::UsageError,
       "option --port: '8o' is not a port number (0 to 65535, in decimal)"},
      // No window toolkit to hand its options to.
      {{"-platform", "xcb"}, TRunMode::UsageError, "unknown argument '-platform'"},
      {{"--write-proxy", "out", "--port", "0"},
       TRunMode::UsageError,
       "option --write-proxy takes no other option"},
  };
  for (const TCase& c : cases) {
    const TCommandLine line = runner::ParseCommandLine(c.Arguments, NoFile, Windowless);
    const std::string given = testing::PrintToString(c.Arguments);
    EXPECT_EQ(line.Mode, c.Mode) << given;
    EXPECT_EQ(line.Error, c.Error) << given;
  }
}

TEST(ProgramCommandLine, RestdeskStillNeedsHeadlessForServerOptions) {
  const TCommandLine line = runner::ParseCommandLine({"--port", "0"}, NoFile);
  EXPECT_EQ(line.Mode, TRunMode::UsageError);
  EXPECT_EQ(line.Error, "option --port needs --headless (in the window, type the port)");
}

TEST(ProgramCommandLine, ConfigurationFileIsTheProgramsOwn) {
  std::vector<std::string> read;
  const runner::TFileReader reader = [&read](const std::string& path) {
    read.push_back(path);
    return std::optional<std::string>("port = 9000\n");
  };
  const TCommandLine line = runner::ParseCommandLine({}, reader, Windowless);
  EXPECT_EQ(line.Mode, TRunMode::Headless);
  EXPECT_EQ(read, std::vector<std::string>{"/etc/notes/notes.conf"});
  EXPECT_EQ(line.PortText, "9000");
  EXPECT_EQ(line.ConfigFile, "/etc/notes/notes.conf");

  read.clear();
  runner::ParseCommandLine({"--headless"}, reader);
  EXPECT_EQ(read, std::vector<std::string>{"/etc/restdesk/restdesk.conf"});
}

TEST(ProgramCommandLine, HelpAndVersionNameTheProgram) {
  const TProgramText text{
      .Name = "notes", .Version = "2.1", .Summary = "Serves notes.", .HasWindow = false};
  const std::string usage = runner::UsageText(text);
  EXPECT_TRUE(usage.starts_with("Usage: notes [--config FILE] [--port PORT]")) << usage;
  EXPECT_NE(usage.find("\n       notes --write-proxy DIR\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("\nServes notes.\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("/etc/notes/notes.conf"), std::string::npos) << usage;
  // Nothing of restdesk's window or its file is left over.
  for (const char* word : {"restdesk", "--headless"})
    EXPECT_EQ(usage.find(word), std::string::npos) << word << " in\n" << usage;
  EXPECT_EQ(runner::VersionText(text), "notes 2.1\n");

  const std::string restdesk = runner::UsageText();
  EXPECT_TRUE(restdesk.starts_with("Usage: restdesk [")) << restdesk;
  EXPECT_NE(restdesk.find("       restdesk --headless [--config FILE]"), std::string::npos);
  EXPECT_TRUE(runner::VersionText().starts_with("restdesk "));
}

} // namespace

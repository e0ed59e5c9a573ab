// restdesk: the control window, or with --headless the server alone.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include <termios.h>
#include <unistd.h>

#include <QApplication>

#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/Unit1.h"
#include "app/UsersFile.h"
#include "app/Wiring.h"
#include "hosting/Metrics.h"
#include "hosting/Platform.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"
#include "web/BrowserFiles.h"

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Starts every line written through it with a prefix: the journal's error priority on the
// program's standard error.
class TLinePrefixBuffer : public std::streambuf {
public:
  TLinePrefixBuffer(std::streambuf* target, std::string_view prefix)
      : FTarget(target), FPrefix(prefix) {}

protected:
  int overflow(int c) override {
    if (c == traits_type::eof())
      return traits_type::not_eof(c);
    if (FAtLineStart &&
        FTarget->sputn(FPrefix.data(), static_cast<std::streamsize>(FPrefix.size())) !=
            static_cast<std::streamsize>(FPrefix.size()))
      return traits_type::eof();
    FAtLineStart = c == '\n';
    return FTarget->sputc(static_cast<char>(c));
  }
  int sync() override { return FTarget->pubsync(); }

private:
  std::streambuf* FTarget;
  std::string_view FPrefix;
  bool FAtLineStart = true;
};

// Under systemd, error lines carry the journal's error priority (journalctl -p err).
void MarkErrorsForTheJournal() {
  if (!hosting::IsJournalStream(STDERR_FILENO, Environment("JOURNAL_STREAM")))
    return;
  hosting::SetErrorLinesPrefixed(true);
  static TLinePrefixBuffer prefixed(std::cerr.rdbuf(), hosting::JournalErrorPrefix);
  std::cerr.rdbuf(&prefixed);
}

// Initialises the toolkit, shows the control window and runs the message loop until the
// window closes; the window, and with it its server, is gone when this returns.
int RunWindow(char* programPath, std::vector<std::string> toolkitArguments,
              const std::optional<std::string>& accessLog) {
  if (!app::DisplayAvailable(Environment, toolkitArguments)) {
    std::cerr << app::NoDisplayText();
    return 2;
  }
  // Before the toolkit starts threads: SIGHUP must be blocked in all of them.
  app::TForm1::TSettings settings;
  if (accessLog && *accessLog == "-") {
    settings.Server.AccessLog = hosting::TLogFile::OnDescriptor(STDOUT_FILENO);
  } else if (accessLog && *accessLog != "off") {
    try {
      settings.Server.AccessLog = hosting::TLogFile::Open(*accessLog);
    } catch (const std::exception& error) {
      std::cerr << "restdesk: " << error.what() << "\n";
      return 1;
    }
    app::ReopenOnHangup(settings.Server.AccessLog);
  }
  std::vector<char*> toolkitArgv{programPath};
  for (std::string& argument : toolkitArguments)
    toolkitArgv.push_back(argument.data());
  toolkitArgv.push_back(nullptr);
  int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
  QApplication application(toolkitArgc, toolkitArgv.data());
  if (toolkitArgc > 1) {
    std::cerr << "restdesk: unknown argument '" << toolkitArgv[1] << "'\nTry 'restdesk --help'.\n";
    return 2;
  }

  app::TFormServices services;
  services.EndAllSessions = app::EndAllSessionsHook();
  app::TForm1 form(services, settings);
  form.show();
  return application.exec();
}

// One line from standard input, not echoed when it is a terminal; its hash on standard
// output.
int PrintPasswordHash() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  std::string password;
  const bool read = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!read || password.empty()) {
    std::cerr << "restdesk: no password on standard input\n";
    return 1;
  }
  try {
    std::cout << app::HashPassword(password) << "\n";
  } catch (const std::exception& error) {
    std::cerr << "restdesk: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  MarkErrorsForTheJournal();
  const app::TCommandLine commandLine =
      app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (commandLine.Mode) {
  case app::TRunMode::Help:
    std::cout << app::UsageText();
    return 0;
  case app::TRunMode::Version:
    std::cout << app::VersionText();
    return 0;
  case app::TRunMode::UsageError:
    std::cerr << "restdesk: " << commandLine.Error << "\nTry 'restdesk --help'.\n";
    return 2;
  case app::TRunMode::WriteProxy:
    return web::WriteProxyFiles(app::ProgramWebModuleClass(), commandLine.ProxyDirectory,
                                "restdesk", std::cerr);
  case app::TRunMode::HashPassword:
    return PrintPasswordHash();
  case app::TRunMode::Headless:
  case app::TRunMode::Window:
    break;
  }

  app::TSecurity security;
  security.HideAdmin = commandLine.HideAdmin;
  std::shared_ptr<app::TUsersFile> users;
  if (!commandLine.UsersFile.empty()) {
    try {
      users = std::make_shared<app::TUsersFile>(commandLine.UsersFile);
    } catch (const std::exception& error) {
      std::cerr << "restdesk: " << error.what() << "\n";
      return 1;
    }
    security.Users = users;
  }

  // Every open connection holds a descriptor; the default soft limit is small.
  hosting::RaiseOpenFilesLimit();
  hosting::TWebRequestHandler& handler = *hosting::WebRequestHandler();
  app::ConnectWebModule(handler, security);
  app::THeadlessOptions headless;
  headless.PortText = commandLine.PortText;
  headless.BindAddresses = commandLine.BindAddresses;
  headless.AccessLog = commandLine.AccessLog.value_or("-");
  headless.DrainTime = std::chrono::seconds(commandLine.DrainSeconds);
  if (users)
    headless.OnHangup = [users] {
      try {
        users->Reload();
      } catch (const std::exception& error) {
        hosting::LogError("", std::string(error.what()) + "; the users stay as they were");
      }
    };
  if (commandLine.Mode == app::TRunMode::Headless) {
    app::LimitSessions(commandLine.MaxSessions);
    const hosting::TProbeSettings probes{commandLine.Health, commandLine.Metrics,
                                         commandLine.LogProbes};
    if (commandLine.MetricsBind.empty())
      handler.SetProbes(probes);
    headless.ProbeAddress = commandLine.MetricsBind;
    headless.Probes = probes;
    hosting::ServerMetrics().Enable(commandLine.Metrics);
    if (commandLine.Metrics)
      app::AddSessionMetrics();
  }
  const int exitCode =
      commandLine.Mode == app::TRunMode::Headless
          ? app::RunHeadless(headless, app::EndAllSessionsHook(), std::cout, std::cerr,
                             app::ServerSettingsOf(commandLine))
          : RunWindow(argv[0], commandLine.ToolkitArguments, commandLine.AccessLog);
  app::ShutDownHost(handler);
  return exitCode;
}

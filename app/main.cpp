// restdesk-gui: the control window, or with --headless the server alone.

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>

#include "app/Unit1.h"
#include "app/Wiring.h"
#include "hosting/ServerLog.h"
#include "runner/CommandLine.h"
#include "runner/Program.h"
#include "runner/Services.h"

namespace {

// Initialises the toolkit, shows the control window and runs the message loop until the
// window closes; the window, and with it its server, is gone when this returns.
int RunWindow(char* programPath, std::vector<std::string> toolkitArguments,
              const std::optional<std::string>& accessLog) {
  if (!runner::DisplayAvailable(runner::Environment, toolkitArguments)) {
    std::cerr << runner::NoDisplayText();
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
    runner::ReopenOnHangup(settings.Server.AccessLog);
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
  services.EndAllSessions = runner::EndAllSessionsHook();
  app::TForm1 form(services, settings);
  form.show();
  return application.exec();
}

} // namespace

int main(int argc, char** argv) {
  return runner::RunProgram(argc, argv, app::RestdeskProgram(RunWindow));
}

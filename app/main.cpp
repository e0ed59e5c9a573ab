// restdesk: the control window, or with --headless the server alone.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>

#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/Unit1.h"
#include "hosting/Platform.h"
#include "hosting/WebRequestHandler.h"
#include "web/Unit2.h"

namespace {

// Requests are served by instances of the web module, which the handler creates on demand.
void ConnectWebModule(hosting::TWebRequestHandler& handler) {
  handler.SetWebModuleClass(hosting::WebModuleClassOf<web::TWebModule2>());
}

// Ends every live session; empty while the program has no session manager.
std::function<void()> EndAllSessionsHook() {
  return {};
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

} // namespace

int main(int argc, char** argv) {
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
  case app::TRunMode::Headless:
  case app::TRunMode::Window:
    break;
  }

  // Every open connection holds a descriptor; the default soft limit is small.
  hosting::RaiseOpenFilesLimit();
  ConnectWebModule(*hosting::WebRequestHandler());
  if (commandLine.Mode == app::TRunMode::Headless)
    return app::RunHeadless(commandLine.PortText, EndAllSessionsHook(), std::cout, std::cerr);

  if (!app::DisplayAvailable(Environment, commandLine.ToolkitArguments)) {
    std::cerr << app::NoDisplayText();
    return 2;
  }
  std::vector<char*> toolkitArgv{argv[0]};
  std::vector<std::string> toolkitArguments = commandLine.ToolkitArguments;
  for (std::string& argument : toolkitArguments)
    toolkitArgv.push_back(argument.data());
  toolkitArgv.push_back(nullptr);
  int toolkitArgc = static_cast<int>(toolkitArgv.size()) - 1;
  QApplication application(toolkitArgc, toolkitArgv.data());
  if (toolkitArgc > 1) {
    std::cerr << "restdesk: unknown argument '" << toolkitArgv[1] << "'\nTry 'restdesk --help'.\n";
    return 2;
  }

  int exitCode = 0;
  {
    app::TFormServices services;
    services.EndAllSessions = EndAllSessionsHook();
    app::TForm1 form(services);
    form.show();
    exitCode = application.exec();
  } // the window goes first, and its server stops with it
  return exitCode;
}

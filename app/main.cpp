// restdesk: the control window, or with --headless the server alone.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>

#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/Unit1.h"
#include "app/Wiring.h"
#include "hosting/Platform.h"
#include "hosting/WebRequestHandler.h"
#include "web/BrowserFiles.h"

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Initialises the toolkit, shows the control window and runs the message loop until the
// window closes; the window, and with it its server, is gone when this returns.
int RunWindow(char* programPath, std::vector<std::string> toolkitArguments) {
  if (!app::DisplayAvailable(Environment, toolkitArguments)) {
    std::cerr << app::NoDisplayText();
    return 2;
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
  app::TForm1 form(services);
  form.show();
  return application.exec();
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
  case app::TRunMode::WriteProxy:
    return web::WriteProxyFiles(app::ProgramWebModuleClass(), commandLine.ProxyDirectory,
                                "restdesk", std::cerr);
  case app::TRunMode::Headless:
  case app::TRunMode::Window:
    break;
  }

  // Every open connection holds a descriptor; the default soft limit is small.
  hosting::RaiseOpenFilesLimit();
  hosting::TWebRequestHandler& handler = *hosting::WebRequestHandler();
  app::ConnectWebModule(handler);
  const int exitCode =
      commandLine.Mode == app::TRunMode::Headless
          ? app::RunHeadless(commandLine.PortText, app::EndAllSessionsHook(), std::cout, std::cerr)
          : RunWindow(argv[0], commandLine.ToolkitArguments);
  app::ShutDownHost(handler);
  return exitCode;
}

#include "app/CommandLine.h"

#include <algorithm>

#include "web/BrowserFiles.h"

#ifndef RESTDESK_VERSION
#define RESTDESK_VERSION "unknown"
#endif

namespace app {

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  TCommandLine result;
  bool headless = false;
  bool portGiven = false;
  bool writeProxy = false;
  const auto usageError = [&result](std::string text) {
    result.Mode = TRunMode::UsageError;
    result.Error = std::move(text);
    return result;
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      result.Mode = TRunMode::Help;
      return result;
    }
    if (argument == "-V" || argument == "--version") {
      result.Mode = TRunMode::Version;
      return result;
    }
    if (argument == "--headless") {
      headless = true;
    } else if (argument == "--port") {
      if (i + 1 == arguments.size())
        return usageError("option --port needs a value");
      result.PortText = arguments[++i];
      portGiven = true;
    } else if (argument.starts_with("--port=")) {
      result.PortText = argument.substr(7);
      portGiven = true;
    } else if (argument == "--write-proxy") {
      if (i + 1 == arguments.size())
        return usageError("option --write-proxy needs a directory");
      result.ProxyDirectory = arguments[++i];
      writeProxy = true;
    } else if (argument.starts_with("--write-proxy=")) {
      result.ProxyDirectory = argument.substr(14);
      writeProxy = true;
    } else {
      result.ToolkitArguments.push_back(argument);
    }
  }
  if (writeProxy) {
    if (headless || portGiven || !result.ToolkitArguments.empty())
      return usageError("option --write-proxy takes no other option");
    if (result.ProxyDirectory.empty())
      return usageError("option --write-proxy needs a directory");
    result.Mode = TRunMode::WriteProxy;
    return result;
  }
  if (headless && !result.ToolkitArguments.empty())
    return usageError("unknown argument '" + result.ToolkitArguments.front() + "'");
  if (portGiven && !headless)
    return usageError("option --port needs --headless (in the window, type the port)");
  result.Mode = headless ? TRunMode::Headless : TRunMode::Window;
  return result;
}

std::string UsageText() {
  return "Usage: restdesk [--headless [--port PORT]]\n"
         "       restdesk --write-proxy DIR\n"
         "Opens the restdesk control window, which starts and stops the web server.\n"
         "\n"
         "  --headless     run without a window: start the server at once and stop it\n"
         "                 on SIGINT or SIGTERM\n"
         "  --port PORT    port for --headless (default 81): decimal, or hexadecimal\n"
         "                 after $, x or 0x\n" +
         web::WriteProxyUsageLine() +
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n";
}

std::string VersionText() {
  return "restdesk " RESTDESK_VERSION "\n";
}

bool DisplayAvailable(const std::function<std::string(const char* name)>& environment,
                      const std::vector<std::string>& toolkitArguments) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (!environment(name).empty())
      return true;
  return std::ranges::find(toolkitArguments, "-platform") != toolkitArguments.end();
}

std::string NoDisplayText() {
  return "restdesk: no display available (DISPLAY and WAYLAND_DISPLAY are not set); "
         "use --headless to run the server without a window\n";
}

} // namespace app

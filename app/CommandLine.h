#pragma once
// The program's command line: the window by default, or --headless with its options.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app {

enum class TRunMode { Window, Headless, Help, Version, UsageError, WriteProxy };

struct TCommandLine {
  TRunMode Mode = TRunMode::Window;
  std::string PortText = "8080"; // headless only; the window has its own port box
  std::vector<std::string> BindAddresses; // headless only; none: every address
  // "off", "-" (standard output) or a file; not given: standard output headless, none
  // in the window.
  std::optional<std::string> AccessLog;
  int DrainSeconds = 10; // headless only: how long a stop waits for requests in flight
  // Headless only: open connections beyond it are answered 503; 0: no limit.
  size_t MaxConnections = 0;
  // Options that are not ours, left for the window toolkit (such as "-platform xcb").
  std::vector<std::string> ToolkitArguments;
  std::string Error;          // for UsageError: one line, without the program name
  std::string ProxyDirectory; // for WriteProxy
  std::size_t MaxSessions = 1000000; // live REST sessions at most, for Headless
  // Limits of the headless server; 0: none.
  uint64_t MaxBody = 0;
  uint32_t ReadTimeoutSeconds = 0;
};

// arguments: without the program name.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText();
std::string VersionText();

// Whether the window toolkit can reach a display: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM set and not empty, or a "-platform" option given.
bool DisplayAvailable(const std::function<std::string(const char* name)>& environment,
                      const std::vector<std::string>& toolkitArguments);

// The line printed when no display is available.
std::string NoDisplayText();

} // namespace app

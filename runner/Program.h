#pragma once
// The program's entry, shared by its two builds: the server alone (no window toolkit), and
// the control window's, which also serves --headless.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// Runs the control window until it closes; returns the exit status.
using TWindowRun = std::function<int(char* programPath, std::vector<std::string> toolkitArguments,
                                     const std::optional<std::string>& accessLog)>;

// Everything main does: the command line, then the window (through runWindow), the
// server alone, the proxy files, the help or the version. Returns the exit status.
int RunProgram(int argc, char** argv, const TWindowRun& runWindow);

// The name of the window's program beside this one.
inline constexpr const char* WindowProgramName = "restdesk-gui";

// Runs the window's program beside this one in place of this process, with the same
// arguments. Returns only when it cannot: 2, with the reason on standard error.
int ExecWindowProgram(char** argv);

// The environment variable's value, or "".
std::string Environment(const char* name);

} // namespace runner

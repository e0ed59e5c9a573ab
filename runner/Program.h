#pragma once
// A server program's whole entry: the command line, the configuration file, then the
// server alone (or the program's window), the proxy files, the help or the version.
//   int main(int argc, char** argv) { return runner::RunProgram(argc, argv, program); }

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hosting/WebRequestHandler.h"
#include "runner/CommandLine.h"
#include "runner/Services.h"

namespace runner {

// Runs the program's window until it closes; returns the exit status.
using TWindowRun = std::function<int(char* programPath, std::vector<std::string> toolkitArguments,
                                     const std::optional<std::string>& accessLog)>;

// The program's web module for what the command line says; {} for --write-proxy.
using TWebModuleFactory = std::function<hosting::TWebModuleClass(const TModuleOptions& options)>;

// What makes one program differ from another.
struct TProgram {
  TProgramText Text; // name, version, summary, whether it has a window
  TWebModuleFactory WebModuleClass;
  // Called for a run without --headless when Text.HasWindow.
  TWindowRun RunWindow;
  // Whether the server alone answers /docs.
  bool DocsPage = true;
  // Where the server listens when neither --bind nor the file says; none: every address.
  std::vector<std::string> DefaultBindAddresses;
};

// Everything main does. Returns the exit status.
int RunProgram(int argc, char** argv, const TProgram& program);

// The name of the window's program beside restdesk.
inline constexpr const char* WindowProgramName = "restdesk-gui";

// Runs the window's program beside this one in place of this process, with the same
// arguments. Returns only when it cannot: 2, with the reason on standard error.
int ExecWindowProgram(char** argv);

// The environment variable's value, or "".
std::string Environment(const char* name);

} // namespace runner

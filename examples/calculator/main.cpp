// calculator: a small server built on restdesk. Serves TCalculator over REST, its home
// page /calculator, /docs and the test page, with restdesk's command line (--port, --bind,
// logs, limits, users, probes, a configuration file ...; calculator --help lists them).
// It listens on the loopback address unless --bind says otherwise.

#include <memory>

#include "CalculatorModule.h"
#include "runner/Program.h"

int main(int argc, char** argv) {
  // [runner]
  runner::TProgram program;
  program.Text = {.Name = "calculator",
                  .Version = "1.0.0",
                  .Summary =
                      "Serves the calculator on 127.0.0.1 (unless --bind says otherwise) until\n"
                      "SIGINT or SIGTERM.",
                  .HasWindow = false};
  // An example has no business on the network unless asked.
  program.DefaultBindAddresses = {"127.0.0.1"};
  program.WebModuleClass = [](const runner::TModuleOptions& options) -> hosting::TWebModuleClass {
    return [options] { return std::make_unique<calculator::TCalculatorModule>(options); };
  };
  return runner::RunProgram(argc, argv, program);
  // [/runner]
}

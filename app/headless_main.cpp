// restdesk: the server without a window; the window is the program beside it, when its
// package is installed.

#include "app/Wiring.h"
#include "runner/Program.h"

int main(int argc, char** argv) {
  return runner::RunProgram(argc, argv,
                            app::RestdeskProgram([argv](char*, std::vector<std::string>,
                                                        const std::optional<std::string>&) {
                              return runner::ExecWindowProgram(argv);
                            }));
}

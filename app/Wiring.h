#pragma once
// The restdesk program's own web module, as the command line configures it.

#include "hosting/WebRequestHandler.h"
#include "runner/Program.h"
#include "runner/Services.h"

namespace app {

// The program's web module: serves its requests and generates its browser files; with
// DocsPage, also the documentation page at /docs.
hosting::TWebModuleClass ProgramWebModuleClass(const runner::TModuleOptions& options = {});

// Requests are served by instances of the web module, which the handler creates on demand.
void ConnectWebModule(hosting::TWebRequestHandler& handler,
                      const runner::TModuleOptions& options = {});

// restdesk as the runner knows it: its name, its module, its window (run by runWindow).
runner::TProgram RestdeskProgram(runner::TWindowRun runWindow);

} // namespace app

/*
 * Chooses how web module instances are made: the plain class when no option needs passing on,
 * otherwise a factory that carries prepared settings.
 */
#include "app/Wiring.h"

#include "app/Unit2.h"

namespace app {

hosting::TWebModuleClass ProgramWebModuleClass(const runner::TModuleOptions& options) {
  const runner::TSecurity& security = options.Security;
  // Users, hidden admin, the docs page or any limit is enough to take the settings path below.
  if (!security.Users && !security.HideAdmin && !options.DocsPage && !options.Limits.Any())
    return hosting::WebModuleClassOf<web::TWebModule2>();
  web::TWebModule2::TSettings settings;
  settings.DocsPage = options.DocsPage;
  settings.DSServer1.HideDSAdmin = security.HideAdmin;
  settings.DSAuthenticationManager1 = security.Authentication();
  options.Limits.ApplyTo(settings.DSHTTPWebDispatcher1);
  // Captured by value, since the factory is called after this function's locals are gone.
  return [settings] { return std::make_unique<web::TWebModule2>(settings); };
}

void ConnectWebModule(hosting::TWebRequestHandler& handler, const runner::TModuleOptions& options) {
  handler.SetWebModuleClass(ProgramWebModuleClass(options));
}

runner::TProgram RestdeskProgram(runner::TWindowRun runWindow) {
  runner::TProgram program;
  program.WebModuleClass = ProgramWebModuleClass;
  program.RunWindow = std::move(runWindow);
  return program;
}

} // namespace app

#include "app/Wiring.h"

#include "server/SessionManager.h"
#include "web/Unit2.h"

namespace app {

hosting::TWebModuleClass ProgramWebModuleClass() {
  return hosting::WebModuleClassOf<web::TWebModule2>();
}

void ConnectWebModule(hosting::TWebRequestHandler& handler) {
  handler.SetWebModuleClass(ProgramWebModuleClass());
}

void ShutDownHost(hosting::TWebRequestHandler& handler) {
  handler.ReleaseCachedModules();
}

std::function<void()> EndAllSessionsHook() {
  return [] { server::TDSSessionManager::Instance().TerminateAllSessions(); };
}

} // namespace app

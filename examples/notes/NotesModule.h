#pragma once
// TNotesModule: the notes service's web module: REST calls, the page /notes, the
// browser files, /openapi.json and, when asked, /docs.

#include "proxy/ProxyGenerator.h"
#include "runner/Services.h"
#include "web/WebModule.h"

namespace notes {

class TNotesModule : public web::TWebModule {
public:
  // What the command line decides; the defaults are the module for --write-proxy.
  TNotesModule() : TNotesModule(runner::TModuleOptions{}) {}
  explicit TNotesModule(const runner::TModuleOptions& options);

private:
  proxy::TDSProxyGenerator* FProxyGenerator = nullptr;
  bool FDocsPage = false;
};

} // namespace notes

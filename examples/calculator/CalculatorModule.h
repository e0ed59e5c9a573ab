#pragma once
// TCalculatorModule: the calculator's web module. One instance answers one request at a
// time; the server's pool lends instances out.

#include <string>

#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyGenerator.h"
#include "runner/Services.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "web/PageProducer.h"
#include "web/WebFileDispatcher.h"
#include "web/WebModule.h"

namespace calculator {

class TCalculatorModule : public web::TWebModule {
public:
  // What the command line decides: who may log in, whether DSAdmin shows, /docs, the
  // bounds of a request. The defaults are the module for tests and --write-proxy.
  TCalculatorModule() : TCalculatorModule(runner::TModuleOptions{}) {}
  explicit TCalculatorModule(const runner::TModuleOptions& options);

private:
  // Fills the tags the calculator's templates use.
  void PageTag(web::TPageProducer& sender, web::TTag tag, const std::string& tagString,
               const hosting::TStrings& tagParams, std::string& replaceText);
  server::TDSHTTPWebDispatcher* FRestDispatcher = nullptr;
  proxy::TDSProxyGenerator* FProxyGenerator = nullptr;
  web::TWebActionItem* FTestPageAction = nullptr;
  bool FDocsPage = false;
};

} // namespace calculator

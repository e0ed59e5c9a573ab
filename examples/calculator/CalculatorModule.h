#pragma once
// TCalculatorModule: the calculator's web module. One instance answers one request at a
// time; the server's pool lends instances out.

#include <string>

#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyGenerator.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "web/PageProducer.h"
#include "web/WebFileDispatcher.h"
#include "web/WebModule.h"

namespace calculator {

class TCalculatorModule : public web::TWebModule {
public:
  TCalculatorModule();

private:
  // Fills the tags the calculator's templates use.
  void PageTag(web::TPageProducer& sender, web::TTag tag, const std::string& tagString,
               const hosting::TStrings& tagParams, std::string& replaceText);
  server::TDSHTTPWebDispatcher* FRestDispatcher = nullptr;
  proxy::TDSProxyGenerator* FProxyGenerator = nullptr;
  web::TWebActionItem* FTestPageAction = nullptr;
};

} // namespace calculator

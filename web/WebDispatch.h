#pragma once
// The dispatch-component contract: a component on a web module that offers it joins
// the module's dispatch list when it is created.

#include "hosting/HttpTypes.h"
#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"
#include "web/Mask.h"

namespace web {

class TCustomWebDispatcher;

class IWebDispatch {
public:
  virtual ~IWebDispatch() = default;
  virtual bool DispatchEnabled() const = 0;
  virtual hosting::TMethodType DispatchMethodType() const = 0;
  // Returns whether the component handled the request.
  virtual bool DispatchRequest(TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                               hosting::TWebResponse& response) = 0;
  virtual const TMask& DispatchMask() const = 0;
};

} // namespace web

#pragma once
// The service manager's and the monitoring's own paths, answered before any web module:
// /healthz (the process answers), /readyz (listening and not draining) and /metrics. Each
// is taken only when its setting is on; otherwise the path goes to the web module as
// any other.

#include <atomic>

#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"

namespace hosting {

struct TProbeSettings {
  bool Health = false;  // /healthz and /readyz
  bool Metrics = false; // /metrics
  bool Logged = false;  // their answers in the access log and the counters
};

// Whether the server takes requests: set by whoever starts and drains it.
void SetReady(bool ready);
bool IsReady();

// Answers request when its path is a probe that settings turn on; returns whether it did.
// GET and HEAD only: any other method gets 405.
bool AnswerProbe(const TProbeSettings& settings, const TWebRequest& request,
                 TWebResponse& response);

} // namespace hosting

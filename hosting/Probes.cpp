/*
 * Matches a request's path against the probes that are switched on, then fills and sends the
 * response itself. A false return leaves the response untouched, so the caller can go on with it.
 * Readiness is one process-wide flag that SetReady writes and /readyz reads; /healthz does not
 * depend on it.
 */
#include "hosting/Probes.h"

#include "hosting/HttpTypes.h"
#include "hosting/Metrics.h"

namespace hosting {

namespace {

// Starts false, so /readyz answers 503 until SetReady(true).
std::atomic<bool> Ready{false};

} // namespace

void SetReady(bool ready) {
  Ready.store(ready, std::memory_order_relaxed);
}

bool IsReady() {
  return Ready.load(std::memory_order_relaxed);
}

bool AnswerProbe(const TProbeSettings& settings, const TWebRequest& request,
                 TWebResponse& response) {
  const std::string& path = request.RawPathInfo();
  // The match is exact: /healthz/ is no probe.
  const bool health = settings.Health && (path == "/healthz" || path == "/readyz");
  const bool metrics = settings.Metrics && path == "/metrics";
  if (!health && !metrics)
    return false;
  response.Unlogged = !settings.Logged;
  // Never kept by a cache between the prober and the server.
  response.SetCustomHeader("Cache-Control", "no-store");
  const TMethodType method = request.MethodType();
  if (method != TMethodType::mtGet && method != TMethodType::mtHead) {
    response.SetStatusCode(405);
    response.SetCustomHeader("Allow", "GET, HEAD");
    response.SetContentType("text/plain; charset=utf-8");
    response.SetContent("GET or HEAD only\n");
  } else if (metrics) {
    response.SetContentType("text/plain; version=0.0.4; charset=utf-8");
    response.SetContent(ServerMetrics().Text());
  } else if (path == "/healthz") {
    response.SetContentType("text/plain; charset=utf-8");
    response.SetContent("ok\n");
  } else if (IsReady()) {
    response.SetContentType("text/plain; charset=utf-8");
    response.SetContent("ready\n");
  } else {
    response.SetStatusCode(503);
    response.SetContentType("text/plain; charset=utf-8");
    response.SetContent("not ready: not listening or draining\n");
  }
  // HEAD runs through the same branches as GET and loses its content only here, so even /metrics
  // is rendered in full first.
  if (method == TMethodType::mtHead)
    response.SetContent("");
  response.SendResponse();
  return true;
}

} // namespace hosting

#pragma once
// What the benchmarks share: whole requests through the web request handler and the
// system's web module, without sockets.

#include <cstdint>
#include <string>
#include <string_view>

#include "hosting/WebRequestHandler.h"

namespace bench {

// Raw request text for a GET of target, as a load generator sends it.
std::string GetRequest(std::string_view target, std::string_view extraHeaders = {});

// A request handler lending TWebModule2 instances, as the program has.
class TModuleHost {
public:
  TModuleHost();
  // Reads raw through the real reader, dispatches it and returns the answer's bytes.
  std::string Exchange(std::string_view raw, std::string remoteAddr = "127.0.0.1");

private:
  hosting::TWebRequestHandler FHandler;
};

// Reads raw through the real reader and serves it as the server serves a request on a
// kept connection (ServeRequest, a keep-alive answer); returns the answer's bytes.
std::string ServeKept(hosting::TWebRequestHandler& handler, std::string_view raw);

// The request the per-path benchmarks send: "rest" (no session), "rest-s" (a session
// opened through handler first), "css" (the 2 KiB fixture), "home"; empty for another.
std::string PathRequest(hosting::TWebRequestHandler& handler, std::string_view path);

// The session identifier of an answer's "Pragma" header, or empty.
std::string SessionOf(std::string_view answer);

// Resident memory of this process in bytes.
uint64_t ResidentBytes();

} // namespace bench

// The cost of one request on a kept connection, as instructions and allocations: the
// reader parses it, ServeRequest builds the request, dispatches it through the web module
// and writes the answer, all without sockets. Run under callgrind (request_cost.sh), the
// instructions of MeasuredRequests divided by the count are the cost of one request;
// the allocations are counted here.
//   bench_request_cost PATH [COUNT]    PATH: rest, rest-s, css, home

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "app/Unit2.h"
#include "bench/AllocationCount.h"
#include "bench/BenchSupport.h"
#include "hosting/Connection.h"
#include "hosting/RequestReader.h"
#include "hosting/WebRequestHandler.h"

namespace {

const std::string RestTarget = "/ds/rest/TServerMethods1/ReverseString/abc";

std::string Serve(hosting::TWebRequestHandler& handler, const std::string& raw) {
  static const hosting::TConnectionInfo info{"127.0.0.1", 40000, 8080};
  hosting::TRequestReader reader;
  hosting::TReadResult result = reader.Feed(raw);
  if (result == hosting::TReadResult::ProbeBody)
    result = reader.InputIdle();
  if (result != hosting::TReadResult::Complete)
    throw std::runtime_error("request not complete");
  hosting::TStringOutput output;
  hosting::ServeRequest(output, reader.TakeRequest(), info, handler, nullptr, true, {},
                        std::chrono::steady_clock::now(), raw.size());
  return output.Bytes();
}

// What callgrind counts (--toggle-collect=*MeasuredRequests*).
[[gnu::noinline]] size_t MeasuredRequests(hosting::TWebRequestHandler& handler,
                                          const std::string& raw, int count) {
  size_t bytes = 0;
  for (int i = 0; i < count; ++i)
    bytes += Serve(handler, raw).size();
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s rest|rest-s|css|home [COUNT]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  hosting::TWebRequestHandler handler;
  handler.SetWebModuleClass(hosting::WebModuleClassOf<web::TWebModule2>());
  std::string raw;
  if (path == "rest")
    raw = bench::GetRequest(RestTarget);
  else if (path == "rest-s")
    raw = bench::GetRequest(
        RestTarget, "Pragma: dssession=" +
                        bench::SessionOf(Serve(handler, bench::GetRequest(RestTarget))) + "\r\n");
  else if (path == "css")
    raw = bench::GetRequest("/bench/site.css");
  else if (path == "home")
    raw = bench::GetRequest("/");
  else {
    std::fprintf(stderr, "unknown path %s\n", path.c_str());
    return 2;
  }
  const std::string answer = Serve(handler, raw);
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) {
    std::fprintf(stderr, "%s is not answered with 200:\n%s\n", path.c_str(), answer.c_str());
    return 1;
  }
  // Warm: module instance made, caches filled.
  MeasuredRequests(handler, raw, 20);
  const uint64_t before = bench::AllocationCount();
  const size_t bytes = MeasuredRequests(handler, raw, count);
  std::printf("%s: %.1f allocations, %zu answer bytes per request\n", path.c_str(),
              static_cast<double>(bench::AllocationCount() - before) / count, bytes / count);
  return 0;
}

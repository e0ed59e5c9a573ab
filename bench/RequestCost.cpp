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

// What callgrind counts (--toggle-collect=*MeasuredRequests*).
[[gnu::noinline]] size_t MeasuredRequests(hosting::TWebRequestHandler& handler,
                                          const std::string& raw, int count) {
  size_t bytes = 0;
  for (int i = 0; i < count; ++i)
    bytes += bench::ServeKept(handler, raw).size();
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
  const std::string raw = bench::PathRequest(handler, path);
  if (raw.empty()) {
    std::fprintf(stderr, "unknown path %s\n", path.c_str());
    return 2;
  }
  const std::string answer = bench::ServeKept(handler, raw);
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

#include "bench/BenchSupport.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/Unit2.h"
#include "support/WebTesting.h"

namespace bench {

std::string GetRequest(std::string_view target, std::string_view extraHeaders) {
  std::string raw = "GET ";
  raw.append(target);
  raw += " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  raw.append(extraHeaders);
  raw += "\r\n";
  return raw;
}

TModuleHost::TModuleHost() {
  FHandler.SetWebModuleClass(hosting::WebModuleClassOf<web::TWebModule2>());
}

std::string TModuleHost::Exchange(std::string_view raw, std::string remoteAddr) {
  hosting::TWebRequest request = webtesting::MakeRequest(raw, std::move(remoteAddr), 8080);
  webtesting::TRecordingSink sink;
  hosting::TWebResponse response(request, &sink);
  FHandler.HandleRequest(request, response);
  return sink.Finish(response);
}

std::string SessionOf(std::string_view answer) {
  const size_t start = answer.find("dssession=");
  if (start == std::string_view::npos)
    return {};
  const size_t from = start + 10;
  return std::string(answer.substr(from, answer.find(',', from) - from));
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace bench

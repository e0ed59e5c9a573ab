/*
 * Builds raw GET requests and runs them through a web request handler in memory, returning the
 * answer as bytes. Exchange goes through a recording sink, while ServeKept drives the request
 * reader and ServeRequest itself. PathRequest builds on both GetRequest and ServeKept, because a
 * request inside a session needs an identifier from an earlier answer.
 */
#include "bench/BenchSupport.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "app/Unit2.h"
#include "hosting/Connection.h"
#include "hosting/RequestReader.h"
#include "support/WebTesting.h"

namespace bench {

std::string GetRequest(std::string_view target, std::string_view extraHeaders) {
  std::string raw = "GET ";
  raw.append(target);
  raw += " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  raw.append(extraHeaders);
  // The blank line ends the headers, so each extra header must bring its own CRLF.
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

std::string ServeKept(hosting::TWebRequestHandler& handler, std::string_view raw) {
  static const hosting::TConnectionInfo info{"127.0.0.1", 40000, 8080};
  hosting::TRequestReader reader;
  hosting::TReadResult result = reader.Feed(raw);
  // All of raw has been fed, so a reader still probing for a body is told that no more input is
  // coming.
  if (result == hosting::TReadResult::ProbeBody)
    result = reader.InputIdle();
  if (result != hosting::TReadResult::Complete)
    throw std::runtime_error("request not complete");
  hosting::TStringOutput output;
  hosting::ServeRequest(output, reader.TakeRequest(), info, handler, nullptr, true, {},
                        std::chrono::steady_clock::now(), raw.size());
  return output.Bytes();
}

std::string PathRequest(hosting::TWebRequestHandler& handler, std::string_view path) {
  static const std::string rest = "/ds/rest/TServerMethods1/ReverseString/abc";
  if (path == "rest")
    return GetRequest(rest);
  // Serves one call without a session first, which leaves that session open in the process.
  if (path == "rest-s")
    return GetRequest(rest, "Pragma: dssession=" + SessionOf(ServeKept(handler, GetRequest(rest))) +
                                "\r\n");
  if (path == "css")
    return GetRequest("/bench/site.css");
  if (path == "home")
    return GetRequest("/");
  return {};
}

std::string SessionOf(std::string_view answer) {
  const size_t start = answer.find("dssession=");
  if (start == std::string_view::npos)
    return {};
  // Skips the 10 characters of "dssession=". In "dssession=12.34,x" the value starts at 10 and the
  // comma is at 15, giving "12.34". Without a comma the length is huge and substr stops at the end
  // of the answer.
  const size_t from = start + 10;
  return std::string(answer.substr(from, answer.find(',', from) - from));
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The first two fields are total and resident size, both in pages, hence the multiplication. If
  // reading fails, the result is 0.
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace bench

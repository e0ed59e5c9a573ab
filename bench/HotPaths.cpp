// Hot paths of one request, each on its own and without sockets.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Unit2.h"
#include "bench/AllocationCount.h"
#include "bench/BenchSupport.h"
#include "hosting/Connection.h"
#include "hosting/Platform.h"
#include "hosting/RequestReader.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequest.h"
#include "proxy/ProxyGenerator.h"
#include "server/Json.h"
#include "web/Mask.h"
#include "web/PageProducer.h"

namespace {

// Reports the allocations per iteration since start.
void ReportAllocations(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::AllocationCount() - start) /
                         static_cast<double>(state.iterations()));
}

const std::string RestTarget = "/ds/rest/TServerMethods1/ReverseString/abc";

// What wrk sends, and what a browser sends for the same call.
const std::string LoadRequest = bench::GetRequest(RestTarget);
const std::string BrowserRequest = bench::GetRequest(
    RestTarget,
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: application/json, text/javascript, */*; q=0.01\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "X-Requested-With: XMLHttpRequest\r\n"
    "Pragma: dssession=123456.654321.111111\r\n"
    "Referer: http://127.0.0.1:8080/\r\n"
    "Cookie: theme=dark; lang=en\r\n"
    "Sec-Fetch-Dest: empty\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n");

// Reading and checking one request, then building the handlers' view of it.
void ReadRequest(benchmark::State& state) {
  const std::string& raw = state.range(0) == 0 ? LoadRequest : BrowserRequest;
  const uint64_t start = bench::AllocationCount();
  for (auto _ : state) {
    hosting::TRequestReader reader;
    hosting::TReadResult result = reader.Feed(raw);
    if (result == hosting::TReadResult::ProbeBody) // nothing more arrives
      result = reader.InputIdle();
    if (result != hosting::TReadResult::Complete)
      throw std::runtime_error("request not complete");
    hosting::TWebRequest request(reader.TakeRequest());
    benchmark::DoNotOptimize(request.PathInfo());
  }
  ReportAllocations(state, start);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
  state.SetLabel(state.range(0) == 0 ? "load generator" : "browser");
}
BENCHMARK(ReadRequest)->Arg(0)->Arg(1);

struct TMaskCase {
  const char* Name;
  const char* Mask;
  const char* Text;
};
// The masks a request meets on its way: actions, the REST dispatcher, directory rules.
const TMaskCase MaskCases[] = {
    {"rest prefix", "/ds*", "/ds/rest/TServerMethods1/ReverseString/abc"},
    {"action miss", "/ServerFunctionInvoker", "/ds/rest/TServerMethods1/ReverseString/abc"},
    {"directory include", "\\*", "\\css\\"},
    {"directory exclude", "\\templates\\*", "\\css\\"},
    {"set and any", "/[a-z]?s/*/*.CSS", "/css/sub/site.css"},
};

void MaskMatch(benchmark::State& state) {
  const TMaskCase& row = MaskCases[state.range(0)];
  const web::TMask mask(row.Mask);
  const std::string text = row.Text;
  for (auto _ : state)
    benchmark::DoNotOptimize(mask.Matches(text));
  state.SetLabel(row.Name);
}
BENCHMARK(MaskMatch)->DenseRange(0, std::size(MaskCases) - 1);

std::string HomeTemplate() {
  std::ifstream file(hosting::ExecutableDirectory() + "/templates/ReverseString.html",
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (text.str().empty())
    throw std::runtime_error("templates/ReverseString.html is not beside the executable");
  return text.str();
}

// Tag expansion alone, over the home page's template.
void ExpandTemplate(benchmark::State& state) {
  web::TPageProducer producer({"ReverseString", ""});
  producer.OnHTMLTag = [](web::TPageProducer&, web::TTag, const std::string& tag,
                          const hosting::TStrings&, std::string& replaceText) {
    replaceText = tag == "port" ? "8080" : "value of " + tag;
  };
  const std::string text = HomeTemplate();
  for (auto _ : state)
    benchmark::DoNotOptimize(producer.ContentFromString(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(ExpandTemplate);

// The result envelope of one REST call.
void WriteResultEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    server::TJSONObject envelope;
    auto result = std::make_unique<server::TJSONArray>();
    result->Add("cba");
    envelope.AddPair("result", std::move(result));
    benchmark::DoNotOptimize(envelope.ToJSON());
  }
}
BENCHMARK(WriteResultEnvelope);

// String escaping over 1 KiB of text that needs some of every kind of escape.
void QuoteJSONString(benchmark::State& state) {
  std::string text;
  while (text.size() < 1024)
    text += "plain words, \"quoted\", a/b\\c\ttab\r\n caf\xC3\xA9 \xF0\x9F\x98\x80 ";
  for (auto _ : state)
    benchmark::DoNotOptimize(server::QuoteJSONString(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(QuoteJSONString);

// Whole requests through the request handler's pool and TWebModule2, up to the bytes
// the server would write.
void RestCallNewSession(benchmark::State& state) {
  bench::TModuleHost host;
  const std::string raw = LoadRequest;
  const uint64_t start = bench::AllocationCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(host.Exchange(raw));
  ReportAllocations(state, start);
}
BENCHMARK(RestCallNewSession);

void RestCallInSession(benchmark::State& state) {
  bench::TModuleHost host;
  const std::string id = bench::SessionOf(host.Exchange(LoadRequest));
  const std::string raw = bench::GetRequest(RestTarget, "Pragma: dssession=" + id + "\r\n");
  const uint64_t start = bench::AllocationCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(host.Exchange(raw));
  ReportAllocations(state, start);
}
BENCHMARK(RestCallInSession);

void HomePage(benchmark::State& state) {
  bench::TModuleHost host;
  const std::string raw = bench::GetRequest("/");
  const uint64_t start = bench::AllocationCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(host.Exchange(raw));
  ReportAllocations(state, start);
}
BENCHMARK(HomePage);

// The 2 KiB benchmark style sheet, copied beside the executable by the build.
void StaticFile(benchmark::State& state) {
  bench::TModuleHost host;
  const std::string raw = bench::GetRequest("/bench/site.css");
  if (host.Exchange(raw).rfind("HTTP/1.1 200 ", 0) != 0)
    throw std::runtime_error("bench/site.css is not beside the executable");
  const uint64_t start = bench::AllocationCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(host.Exchange(raw));
  ReportAllocations(state, start);
}
BENCHMARK(StaticFile);

// One request on a kept connection as the engine serves it, without sockets: the reader
// parses it, ServeRequest builds the request, dispatches it and writes the answer.
// 0: REST call making a session, 1: REST call in a kept session, 2: the 2 KiB style
// sheet, 3: the home page.
void KeptConnection(benchmark::State& state) {
  hosting::TWebRequestHandler handler;
  handler.SetWebModuleClass(hosting::WebModuleClassOf<web::TWebModule2>());
  const char* paths[] = {"rest", "rest-s", "css", "home"};
  const std::string raw = bench::PathRequest(handler, paths[state.range(0)]);
  if (bench::ServeKept(handler, raw).rfind("HTTP/1.1 200 ", 0) != 0)
    throw std::runtime_error("not answered with 200: " + raw);
  const char* labels[] = {"rest", "rest in session", "css", "home page"};
  state.SetLabel(labels[state.range(0)]);
  const uint64_t start = bench::AllocationCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(bench::ServeKept(handler, raw));
  ReportAllocations(state, start);
}
BENCHMARK(KeptConnection)->DenseRange(0, 3);

// The OpenAPI description, written once per module instance: next to StaticFile.
void OpenAPIDescription(benchmark::State& state) {
  bench::TModuleHost host;
  const std::string raw = bench::GetRequest("/openapi.json");
  if (host.Exchange(raw).rfind("HTTP/1.1 200 ", 0) != 0)
    throw std::runtime_error("/openapi.json is not answered");
  const uint64_t start = bench::AllocationCount();
  for (auto _ : state)
    benchmark::DoNotOptimize(host.Exchange(raw));
  ReportAllocations(state, start);
}
BENCHMARK(OpenAPIDescription);

// A whole request cycle without sockets (read, dispatch, write) for the 2 KiB style sheet,
// without (0) and with (1) an access log line appended to a file: what the log costs.
void CycleWithAccessLog(benchmark::State& state) {
  hosting::TWebRequestHandler handler;
  handler.SetWebModuleClass(hosting::WebModuleClassOf<web::TWebModule2>());
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("restdesk-bench-access-" + std::to_string(::getpid())))
                               .string();
  std::shared_ptr<hosting::TLogFile> log;
  if (state.range(0))
    log = hosting::TLogFile::Open(path);
  const std::string raw = "GET /bench/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "User-Agent: wrk\r\n\r\n";
  const hosting::TConnectionInfo info{"127.0.0.1", 40000, 8080};
  for (auto _ : state) {
    hosting::TMemoryConnection connection(raw);
    hosting::ServeConnection(connection, info, handler, {}, log.get());
    benchmark::DoNotOptimize(connection.Output().size());
  }
  std::filesystem::remove(path);
}
BENCHMARK(CycleWithAccessLog)->Arg(0)->Arg(1);

// One access log line alone: formatted and added to a buffered log file.
void AccessLogLine(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("restdesk-bench-line-" + std::to_string(::getpid())))
                               .string();
  auto log = hosting::TLogFile::Open(path);
  const hosting::TAccessRecord record{"127.0.0.1", "",   "GET /bench/site.css HTTP/1.1", 200, 2048,
                                      "",          "wrk"};
  std::string line;
  for (auto _ : state) {
    line.clear();
    hosting::AppendAccessLine(line, record, hosting::LogTimeNow());
    log->Write(line);
  }
  log.reset();
  std::filesystem::remove(path);
}
BENCHMARK(AccessLogLine);

// Writing the browser proxy from the host's metadata, as a stale proxy file triggers.
void GenerateProxy(benchmark::State& state) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("restdesk-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  web::TWebModule2 module;
  proxy::TDSProxyGenerator& generator = module.DSProxyGenerator1();
  generator.SetTargetDirectory(directory.string() + "/");
  generator.SetTargetUnitName("serverfunctions.js");
  try {
    generator.Write();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    std::filesystem::remove_all(directory);
    return;
  }
  for (auto _ : state)
    generator.Write();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(
                                                   directory / "serverfunctions.js")));
  std::filesystem::remove_all(directory);
}
BENCHMARK(GenerateProxy);

} // namespace

BENCHMARK_MAIN();

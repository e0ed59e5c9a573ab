// One whole request through the program's web module, without sockets: any bytes
// get no answer or one well-formed answer, whose head carries no line break of the
// client's making and whose length matches its body.

#include "FuzzSupport.h"
#include "app/Unit2.h"
#include "hosting/Connection.h"
#include "hosting/WebRequestHandler.h"
#include "server/SessionManager.h"

using namespace hosting;

namespace {

TWebRequestHandler& Handler() {
  static TWebRequestHandler* handler = [] {
    auto* created = new TWebRequestHandler();
    created->SetWebModuleClass(WebModuleClassOf<web::TWebModule2>());
    return created;
  }();
  return *handler;
}

// Checks one response head and body; returns the bytes after it.
void CheckAnswer(std::string_view output) {
  const size_t headEnd = output.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string_view::npos);
  const std::string_view head = output.substr(0, headEnd + 2);
  const std::string_view body = output.substr(headEnd + 4);
  FUZZ_CHECK(head.rfind("HTTP/1.1 ", 0) == 0);
  int64_t contentLength = -1;
  size_t lineStart = 0;
  bool first = true;
  while (lineStart < head.size()) {
    const size_t lineEnd = head.find("\r\n", lineStart);
    FUZZ_CHECK(lineEnd != std::string_view::npos);
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    FUZZ_CHECK(!fuzzing::HasLineBreak(line));
    if (first) {
      FUZZ_CHECK(line.size() >= 13 && line[12] == ' ');
    } else if (line.front() != ' ') {
      const size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
      if (line.substr(0, colon) == "Content-Length")
        contentLength = std::stoll(std::string(line.substr(colon + 2)));
    }
    first = false;
    lineStart = lineEnd + 2;
  }
  FUZZ_CHECK(contentLength == static_cast<int64_t>(body.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::AsText(data, size);
  TMemoryConnection connection{std::string(input)};
  TConnectionInfo info;
  info.RemoteAddr = size % 2 ? "127.0.0.1" : "192.0.2.7";
  info.RemotePort = 40000;
  info.LocalPort = 8080;
  ServeConnection(connection, info, Handler());

  std::string_view output = connection.Output();
  // An interim answer (the request's version, " 100 Continue", an empty line) may come first.
  const size_t firstLineEnd = output.find("\r\n");
  if (firstLineEnd != std::string_view::npos &&
      output.substr(0, firstLineEnd).ends_with(" 100 Continue") &&
      output.substr(firstLineEnd, 4) == "\r\n\r\n")
    output.remove_prefix(firstLineEnd + 4);
  if (!output.empty())
    CheckAnswer(output);

  // Sessions made by these requests must not pile up across runs.
  server::TDSSessionManager::Instance().TerminateAllSessions();
  return 0;
}

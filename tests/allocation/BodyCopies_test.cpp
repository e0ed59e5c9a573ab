// A request body is held once on its way from the connection to the server methods:
// a large body costs about its own size, not a multiple of it.

#include <string>

#include <gtest/gtest.h>

#include "AllocationHook.h"
#include "app/Unit2.h"
#include "hosting/Connection.h"
#include "hosting/WebRequestHandler.h"
#include "server/SessionManager.h"

namespace {

TEST(BodyCopies, ALargeBodyIsAllocatedAboutOnceWhateverItReaches) {
  hosting::TWebRequestHandler handler;
  handler.SetWebModuleClass(hosting::WebModuleClassOf<web::TWebModule2>());
  const size_t size = 8 << 20;
  const std::string rest = "POST /ds/rest/TServerMethods1/EchoString HTTP/1.1\r\nHost: h\r\n";
  const struct {
    const char* Name;
    std::string Head;
    std::string Body;
    double MostBodies; // allocations of 256 KiB or more, added up, in body sizes
  } cases[] = {
      {"text to a page path", "POST /nowhere HTTP/1.1\r\nHost: h\r\n", std::string(size, 'x'), 1.3},
      {"bytes that are not text to a page path", "POST /nowhere HTTP/1.1\r\nHost: h\r\n",
       std::string(size, '\xFF'), 1.3},
      // Split like a form, the body gives one decoded field besides itself.
      {"text to a REST method", rest, std::string(size, 'x'), 2.3},
  };
  for (const auto& c : cases) {
    hosting::TMemoryConnection connection(c.Head + "Content-Length: " +
                                          std::to_string(c.Body.size()) + "\r\n\r\n" + c.Body);
    allocation::TLargeAllocations large(256 << 10);
    hosting::ServeConnection(connection, {"127.0.0.1", 50000, 80}, handler);
    EXPECT_LE(large.Bytes(), c.MostBodies * size) << c.Name;
    EXPECT_NE(connection.Output().find("HTTP/1.1 "), std::string::npos) << c.Name;
  }
  server::TDSSessionManager::Instance().TerminateAllSessions();
  handler.ReleaseCachedModules();
}

} // namespace

// Serves the sample web module on a loopback port, makes one REST call to itself over a
// socket and prints the version it was built against and the reply's body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "hosting/HTTPWebBridge.h"
#include "hosting/WebRequestHandler.h"
#include "web/BrowserFiles.h"
#include "web/Unit2.h"

namespace {

// Sends one request and collects the reply until the server closes the connection. It relies on
// that close, as it never looks at Content-Length; a failed connect or a short send gives an empty
// string.
std::string Ask(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return reply;
}

} // namespace

int main(int argc, char** argv) {
  // [write-proxy-option]
  const hosting::TWebModuleClass moduleClass = hosting::WebModuleClassOf<web::TWebModule2>();
  // The test is whether a status is present, not its value: a status of 0 also ends the program
  // here, before a server starts.
  if (const auto status = web::HandleWriteProxyOption(argc, argv, moduleClass, std::cerr))
    return *status;
  // [/write-proxy-option]

  hosting::WebRequestHandler()->SetWebModuleClass(moduleClass);
  hosting::THTTPWebBridge server;
  // Port 0 lets the system pick a free port, so the real number is known only from
  // ListeningPorts() after activation.
  server.Bindings().push_back({hosting::TIPVersion::IPv4, "127.0.0.1", 0});
  server.SetActive(true);
  const std::string reply = Ask(server.ListeningPorts().front(),
                                "GET /ds/rest/TServerMethods1/ReverseString/abc HTTP/1.0\r\n\r\n");
  // The server stops before the cached modules are released.
  server.SetActive(false);
  hosting::WebRequestHandler()->ReleaseCachedModules();

  // The body starts 4 characters on, after the blank line; a reply without one is printed whole.
  const size_t body = reply.find("\r\n\r\n");
  std::cout << "restdesk " << RESTDESK_FOUND_VERSION << "\n"
            << (body == std::string::npos ? reply : reply.substr(body + 4)) << "\n";
  return 0;
}

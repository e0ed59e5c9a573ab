// A program of its own on the installed library: its own TServerMethods1 (the name the
// restdesk program uses too) in its own web module. Serves it on a loopback port, makes
// REST calls to itself over a socket and prints the version it was built against and the
// replies' bodies: its own method answers, the restdesk program's do not exist here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "hosting/HTTPWebBridge.h"
#include "hosting/WebRequestHandler.h"
#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyGenerator.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/ServerClass.h"
#include "web/BrowserFiles.h"
#include "web/WebFileDispatcher.h"
#include "web/WebModule.h"

namespace server {

class TServerMethods1 : public hosting::TComponent {
public:
  std::string Shout(std::string Value) {
    // Value is the function's own copy, so the caller's string keeps its case. Only the letters a
    // to z change: "abc/1" becomes "ABC/1".
    for (char& c : Value)
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    return Value;
  }
  static const TServerClass& ServerClass() {
    // Built on the first call and kept until the program ends, so the address that OnGetClass
    // hands out stays valid.
    static const TServerClass Class =
        DeclareServerClass<TServerMethods1>("TServerMethods1", "Consumer")
            .Method<&TServerMethods1::Shout>("Shout", "Value");
    return Class;
  }
};

} // namespace server

class TConsumerModule : public web::TWebModule {
public:
  TConsumerModule() {
    // The host comes first because the dispatcher, the server class and the metadata provider
    // below each take its address.
    auto& host =
        CreateComponent<server::TDSServer>(server::TDSServer::TSettings{.Name = "Consumer"});
    CreateComponent<server::TDSHTTPWebDispatcher>(
        server::TDSHTTPWebDispatcher::TSettings{.Name = "Rest", .Server = &host});
    CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
        .Name = "Methods",
        .Server = &host,
        .OnGetClass = [](server::TDSServerClass&, const server::TServerClass*& serverClass) {
          // The server class asks through this reference to a pointer; the callback returns
          // nothing, so the assignment is the whole answer.
          serverClass = &server::TServerMethods1::ServerClass();
        }});
    auto& metaData = CreateComponent<proxy::TDSServerMetaDataProvider>(
        proxy::TDSServerMetaDataProvider::TSettings{.Name = "MetaData", .Server = &host});
    CreateComponent<proxy::TDSProxyGenerator>(
        proxy::TDSProxyGenerator::TSettings{.Name = "ProxyGenerator",
                                            .Writer = "Java Script REST",
                                            .ExcludeClasses = "DSMetadata",
                                            .MetaDataProvider = &metaData});
    // Runs last, once every component above exists and is linked to the others.
    DoCreate();
  }
};

namespace {

// Returns the raw reply, headers included. It is empty when connecting fails or the request is not
// sent in one piece.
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
    // One recv may bring just a part of the reply, so the pieces are joined until the peer closes
    // (0) or an error comes (-1).
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return reply;
}

} // namespace

int main(int argc, char** argv) {
  // [write-proxy-option]
  const hosting::TWebModuleClass moduleClass = hosting::WebModuleClassOf<TConsumerModule>();
  // A status means the option was given: the program ends with it here, before any port is opened.
  if (const auto status = web::HandleWriteProxyOption(argc, argv, moduleClass, std::cerr))
    return *status;
  // [/write-proxy-option]

  hosting::WebRequestHandler()->SetWebModuleClass(moduleClass);
  hosting::THTTPWebBridge server;
  // Port 0 lets the system pick a free port; Ask gets the real number from ListeningPorts once the
  // server is active.
  server.Bindings().push_back({hosting::TIPVersion::IPv4, "127.0.0.1", 0});
  server.SetActive(true);
  std::cout << "restdesk " << RESTDESK_FOUND_VERSION << "\n";
  // Shout is declared in this program's class and ReverseString is not, so the second reply shows
  // that no other TServerMethods1 answers.
  for (const char* method : {"Shout", "ReverseString"}) {
    const std::string reply =
        Ask(server.ListeningPorts().front(),
            "GET /ds/rest/TServerMethods1/" + std::string(method) + "/abc HTTP/1.0\r\n\r\n");
    // The first blank line ends the headers. Adding 4 skips its "\r\n\r\n"; a reply without one is
    // printed whole.
    const size_t body = reply.find("\r\n\r\n");
    std::cout << (body == std::string::npos ? reply : reply.substr(body + 4)) << "\n";
  }
  // Requests stop before the cached modules that serve them are released.
  server.SetActive(false);
  hosting::WebRequestHandler()->ReleaseCachedModules();
  return 0;
}

#pragma once
// A real server on an ephemeral loopback port, and raw-socket clients for it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hosting/HTTPWebBridge.h"
#include "hosting/WebRequestHandler.h"

namespace webtesting {

// Starts a bridge on an ephemeral port (IPv4, and IPv6 where the system has it)
// with its own web request handler over moduleClass, or over a given handler.
class TTestServer {
public:
  explicit TTestServer(hosting::TWebModuleClass moduleClass,
                       hosting::THTTPWebBridge::TSettings settings = DefaultSettings());
  explicit TTestServer(hosting::TWebRequestHandler& handler,
                       hosting::THTTPWebBridge::TSettings settings = DefaultSettings());
  ~TTestServer();

  uint16_t Port() const { return FPort; }
  hosting::THTTPWebBridge& Bridge() { return *FBridge; }
  hosting::TWebRequestHandler& Handler() { return *FHandler; }

  // Sends the bytes on a new connection and returns everything the server sent
  // until it closed the connection.
  std::string Exchange(std::string_view request, bool ipv6 = false) const;

  static hosting::THTTPWebBridge::TSettings DefaultSettings();

private:
  void Start(hosting::THTTPWebBridge::TSettings settings);
  std::unique_ptr<hosting::TWebRequestHandler> FOwnHandler;
  hosting::TWebRequestHandler* FHandler;
  std::unique_ptr<hosting::THTTPWebBridge> FBridge;
  uint16_t FPort = 0;
};

// A raw client connection; every wait is bounded so a test never hangs.
class TClient {
public:
  TClient(uint16_t port, bool ipv6 = false);
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;
  bool Connected() const { return FFd >= 0; }
  void Send(std::string_view bytes);
  void CloseWrite(); // half-close: the server sees the end of the request bytes
  // Reads until the server closes (or timeoutMs passes); returns what arrived.
  std::string ReadAll(int timeoutMs = 10000);
  // Reads until text has arrived (or timeoutMs passes); returns what arrived so far.
  std::string ReadUntil(std::string_view text, int timeoutMs = 10000);
  // Whether the server has closed the connection (reads to the end first).
  bool ClosedByServer(int timeoutMs = 10000);

private:
  int FFd = -1;
  std::string FReceived;
};

bool SystemHasIPv6Loopback();

} // namespace webtesting

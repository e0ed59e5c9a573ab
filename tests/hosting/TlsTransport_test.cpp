// The TLS transport over a socket pair: the server side non-blocking as the engine drives
// it, a blocking OpenSSL client on the other end.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "hosting/HTTPWebBridge.h"
#include "hosting/TlsTransport.h"
#include "hosting/WebRequestHandler.h"
#include "support/BridgeTesting.h"

namespace hosting {
namespace {

namespace fs = std::filesystem;

// Paths of PEM files, not their contents.
struct TFiles {
  std::string Certificate, Key;
};

// The two certificates are made once for the whole suite, since each takes a run of the openssl
// tool. Tests that change files work on copies, so that the shared ones stay as they are.
class TlsTransportTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs at the same time out of each other's directory.
    FDir = fs::temp_directory_path() / ("tls_transport_" + std::to_string(::getpid()));
    fs::create_directories(FDir);
    FFirst = MakeCertificate("first");
    FSecond = MakeCertificate("second");
  }
  static void TearDownTestSuite() { fs::remove_all(FDir); }

  // Makes a self-signed certificate with name as its common name, which is how a test later tells
  // which one a client was shown. The key is left unencrypted, so loading it asks for no
  // passphrase.
  static TFiles MakeCertificate(const std::string& name) {
    TFiles files{(FDir / (name + ".crt")).string(), (FDir / (name + ".key")).string()};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=" +
        name + " -keyout " + files.Key + " -out " + files.Certificate + " 2>/dev/null";
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return files;
  }

  static fs::path FDir;
  static TFiles FFirst, FSecond;
};

fs::path TlsTransportTest::FDir;
TFiles TlsTransportTest::FFirst, TlsTransportTest::FSecond;

// A connected pair: the server's end non-blocking and wrapped, the client's end blocking.
struct TPair {
  std::unique_ptr<ITransport> Server;
  int Client = -1;
  TPair(const TTlsContext& context) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // The transport takes over the server's end, so only the client's end is closed in the
    // destructor.
    Server = context.Wrap(std::make_unique<TSocketTransport>(fds[0]));
    Client = fds[1];
  }
  ~TPair() { ::close(Client); }
};

// Waits for the server's socket to be readable (or writable).
void Wait(const ITransport& transport, short events = POLLIN) {
  // Gives up after 100 ms and ignores the outcome, because callers simply try again; this also
  // lets a loop notice a condition that no socket event announces.
  pollfd ready{transport.Fd(), events, 0};
  ::poll(&ready, 1, 100);
}

// Reads on the server side until count bytes came, or the peer closed (0), or it raised.
std::string ServerReads(ITransport& transport, size_t count) {
  // The first calls of Receive also carry the handshake, so a refused client shows up here as an
  // exception. The result may be longer than count if more bytes had already come.
  std::string got;
  char buffer[4096];
  while (got.size() < count) {
    const ssize_t n = transport.Receive(buffer, sizeof buffer);
    if (n == ITransport::WouldBlock) {
      Wait(transport);
      continue;
    }
    if (n == 0)
      break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void ServerWrites(ITransport& transport, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = transport.Send(bytes, false);
    // Nothing was taken, so the next round offers the same bytes again, as OpenSSL expects when a
    // write is retried.
    if (n == ITransport::WouldBlock) {
      Wait(transport, POLLOUT);
      continue;
    }
    // Send may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A client that blocks, so the server side has to be driven from another thread while it connects.
// It does not verify the certificate, which lets the self-signed ones pass.
struct TClient {
  SSL_CTX* Context;
  SSL* Ssl = nullptr;
  explicit TClient(int maxVersion = TLS1_3_VERSION, const unsigned char* alpn = nullptr,
                   unsigned alpnLength = 0) {
    Context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(Context, 0); // so that it may offer what the server refuses
    SSL_CTX_set_min_proto_version(Context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(Context, maxVersion);
    // Allows old ciphers too, so that a failed handshake with an old protocol comes from the
    // server's refusal and not from the client's own limits.
    SSL_CTX_set_cipher_list(Context, "ALL:@SECLEVEL=0");
    if (alpn)
      SSL_CTX_set_alpn_protos(Context, alpn, alpnLength);
  }
  ~TClient() {
    // Ssl is still null if Connect was never called, which SSL_free accepts. It does not close the
    // socket, which stays with whoever opened it.
    SSL_free(Ssl);
    SSL_CTX_free(Context);
  }
  bool Connect(int fd) {
    Ssl = SSL_new(Context);
    SSL_set_fd(Ssl, fd);
    return SSL_connect(Ssl) == 1;
  }
  // SSL_read hands out at most one record at a time, so this goes on until count bytes are there
  // or the stream ends, and cuts the result to what came.
  std::string Read(size_t count) {
    std::string got(count, '\0');
    size_t at = 0;
    while (at < count) {
      const int n = SSL_read(Ssl, got.data() + at, static_cast<int>(count - at));
      if (n <= 0)
        break;
      at += static_cast<size_t>(n);
    }
    got.resize(at);
    return got;
  }
  // The subject's common name of the certificate the server presented.
  std::string PeerName() const {
    // This call returns a reference of its own, hence the X509_free below. Without a certificate
    // the name stays empty.
    X509* peer = SSL_get1_peer_certificate(Ssl);
    char name[256] = {};
    if (peer)
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }
};

TEST_F(TlsTransportTest, CarriesBytesAndFilesBothWaysAndEndsWithCloseNotify) {
  TTlsContext context(FFirst.Certificate, FFirst.Key);
  TPair pair(context);
  // More than a socket buffer holds, so that the server's writes must wait for the client.
  const std::string answer(3 << 20, 'a');
  const std::string fileText(100000, 'f');
  const fs::path file = FDir / "body.bin";
  // The stream is a temporary, so the file is written and closed by the end of this statement. The
  // four bytes of "skip" let the test send from an offset other than 0.
  std::ofstream(file, std::ios::binary) << "skip" << fileText;

  // Written by the client thread and read only after the join, so they need no lock.
  std::string clientGot, alpn, version;
  bool closedCleanly = false;
  std::thread client([&] {
    // Each protocol name follows a byte with its length: 2 for h2 and 8 for http/1.1. The one the
    // server is to choose comes second.
    static const unsigned char offered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    TClient tls(TLS1_3_VERSION, offered, sizeof offered);
    ASSERT_TRUE(tls.Connect(pair.Client));
    const unsigned char* chosen = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(tls.Ssl, &chosen, &length);
    alpn.assign(reinterpret_cast<const char*>(chosen), length);
    version = SSL_get_version(tls.Ssl);
    SSL_write(tls.Ssl, "GET / HTTP/1.1\r\n\r\n", 18);
    clientGot = tls.Read(answer.size() + fileText.size());
    char rest;
    // A return of 0 with SSL_ERROR_ZERO_RETURN means that close_notify came; a socket that was
    // merely closed would give another error.
    closedCleanly =
        SSL_read(tls.Ssl, &rest, 1) == 0 && SSL_get_error(tls.Ssl, 0) == SSL_ERROR_ZERO_RETURN;
  });
  EXPECT_EQ(ServerReads(*pair.Server, 18), "GET / HTTP/1.1\r\n\r\n");
  ServerWrites(*pair.Server, answer);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // SendFile moves the offset on itself, so the loop only counts down left; the check after it
  // expects 4 + 100000.
  off_t offset = 4;
  size_t left = fileText.size();
  while (left > 0) {
    const ssize_t n = pair.Server->SendFile(fd, offset, left);
    if (n == ITransport::WouldBlock) {
      Wait(*pair.Server, POLLOUT);
      continue;
    }
    ASSERT_GT(n, 0);
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(offset, static_cast<off_t>(4 + fileText.size()));
  // The client's last read waits for this, so it must come before the join.
  pair.Server->ShutdownWrite();
  client.join();
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_EQ(version, "TLSv1.3");
  // Compared with EXPECT_TRUE so that a failure prints the size and not three megabytes of text.
  EXPECT_TRUE(clientGot == answer + fileText) << clientGot.size();
  EXPECT_TRUE(closedCleanly);
}

TEST_F(TlsTransportTest, RefusesOldProtocolsAndClientsWithoutHttp11) {
  static const unsigned char onlyH2[] = {2, 'h', '2'};
  struct TCase {
    const char* Name;
    int MaxVersion;
    const unsigned char* Alpn;
    unsigned AlpnLength;
  } cases[] = {
      {"TLS 1.0", TLS1_VERSION, nullptr, 0},
      {"TLS 1.1", TLS1_1_VERSION, nullptr, 0},
      {"ALPN h2 only", TLS1_3_VERSION, onlyH2, sizeof onlyH2},
  };
  TTlsContext context(FFirst.Certificate, FFirst.Key);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPair pair(context);
    // Starts as true, so the check passes only if the client really tried and failed.
    bool connected = true;
    std::thread client([&] {
      TClient tls(c.MaxVersion, c.Alpn, c.AlpnLength);
      connected = tls.Connect(pair.Client);
    });
    // The server refuses during the handshake, which runs inside Receive, so asking for a single
    // byte is enough to raise it.
    EXPECT_THROW(ServerReads(*pair.Server, 1), std::runtime_error);
    client.join();
    EXPECT_FALSE(connected);
  }
}

TEST_F(TlsTransportTest, ReloadServesNewHandshakesAndKeepsOpenConnections) {
  // The context reads these paths again on Reload, so the test swaps the files under them.
  const TFiles live{(FDir / "live.crt").string(), (FDir / "live.key").string()};
  fs::copy_file(FFirst.Certificate, live.Certificate, fs::copy_options::overwrite_existing);
  fs::copy_file(FFirst.Key, live.Key, fs::copy_options::overwrite_existing);
  TTlsContext context(live.Certificate, live.Key);

  // Shakes hands on a new pair; returns the name on the certificate the client got.
  const auto handshake = [&](TPair& pair, TClient& tls) {
    // Set by the client thread while the loop below reads it, hence atomic.
    std::atomic<bool> done{false};
    std::thread client([&] {
      EXPECT_TRUE(tls.Connect(pair.Client));
      done = true;
    });
    // The handshake happens in the server's reads, which then wait for data.
    for (int i = 0; i < 500 && !done; ++i) {
      // No data has been sent yet, so a read here only moves the handshake on. The loop is bounded
      // at 500 rounds of up to 100 ms, so a stuck handshake fails the test instead of hanging it.
      char byte;
      if (pair.Server->Receive(&byte, 1) == ITransport::WouldBlock)
        Wait(*pair.Server);
    }
    client.join();
    return tls.PeerName();
  };

  // Both stay in use until the end, to show that a connection from before the reload still works.
  TPair before(context);
  TClient beforeClient;
  EXPECT_EQ(handshake(before, beforeClient), "first");

  fs::copy_file(FSecond.Certificate, live.Certificate, fs::copy_options::overwrite_existing);
  fs::copy_file(FSecond.Key, live.Key, fs::copy_options::overwrite_existing);
  // Called only once both files are replaced, since a certificate and a key that do not match are
  // refused.
  context.Reload();
  TPair after(context);
  TClient afterClient;
  EXPECT_EQ(handshake(after, afterClient), "second");

  // The connection opened before goes on.
  std::thread writer([&] { SSL_write(beforeClient.Ssl, "still", 5); });
  EXPECT_EQ(ServerReads(*before.Server, 5), "still");
  writer.join();

  // A certificate whose key is another one's: refused, and the last good pair stays.
  fs::copy_file(FFirst.Certificate, live.Certificate, fs::copy_options::overwrite_existing);
  // Only the certificate was replaced, so the first certificate meets the second key.
  EXPECT_THROW(context.Reload(), ETlsError);
  TPair kept(context);
  TClient keptClient;
  EXPECT_EQ(handshake(kept, keptClient), "second");
}

TEST_F(TlsTransportTest, UnusableFilesAreRefusedNamingTheFile) {
  const std::string garbage = (FDir / "garbage.pem").string();
  std::ofstream(garbage) << "not PEM\n";
  const std::string missing = (FDir / "missing.pem").string();
  // Message is searched for within the error text, so it need only hold the part that names the
  // file and the problem.
  struct TCase {
    std::string Certificate, Key, Message;
  } cases[] = {
      {missing, FFirst.Key,
       "Cannot read the TLS certificate " + missing + ": No such file or directory"},
      {FFirst.Certificate, missing, "Cannot read the TLS key " + missing + ": No such file"},
      {garbage, FFirst.Key, "Cannot use the TLS certificate " + garbage},
      {FFirst.Certificate, garbage, "Cannot use the TLS key " + garbage},
      {FFirst.Certificate, FSecond.Key,
       "The TLS key " + FSecond.Key + " does not match the certificate " + FFirst.Certificate},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      // The files are checked in the constructor, so the error comes before any connection is
      // made.
      TTlsContext context(c.Certificate, c.Key);
      ADD_FAILURE() << "accepted";
    } catch (const ETlsError& error) {
      EXPECT_NE(std::string(error.what()).find(c.Message), std::string::npos) << error.what();
    }
  }
}

// Answers a large body, so that the engine's writes must wait for the client, or where
// the request came in.
class TLargeModule : public TAbstractWebModule {
public:
  // The large body is 8388608 bytes. The other answer names the port, which shows through which
  // binding the request came in.
  bool DispatchRequest(TWebRequest& request, TWebResponse& response) override {
    if (request.PathInfo() == "/large")
      response.SetContent(std::string(8 << 20, 'x'));
    else
      response.SetContent("port " + std::to_string(request.ServerPort()));
    return true;
  }
};

int Connected(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each wait for data to 10 seconds, so a silent server ends the test instead of blocking
  // it.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST_F(TlsTransportTest, ABridgeServesPlainAndTlsBindingsSideBySide) {
  TWebRequestHandler handler;
  handler.SetWebModuleClass(WebModuleClassOf<TLargeModule>());
  // [tls-bindings]
  THTTPWebBridge bridge(webtesting::TTestServer::DefaultSettings(), &handler);
  auto tls = std::make_shared<TTlsContext>(FFirst.Certificate, FFirst.Key);
  // Set before the bridge is activated. The bindings differ only in the context: with one, the
  // connection is served over TLS.
  bridge.Bindings() = {{TIPVersion::IPv4, "127.0.0.1", 0}, {TIPVersion::IPv4, "127.0.0.1", 0, tls}};
  bridge.SetActive(true);
  // [/tls-bindings]
  const std::vector<uint16_t> ports = bridge.ListeningPorts();
  // Below, the first port is taken as the plain one and the second as TLS, in the order of the
  // bindings.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]); // port 0: each kind gets its own

  const int plain = Connected(ports[0]);
  const std::string where = "GET /where HTTP/1.0\r\n\r\n";
  ::send(plain, where.data(), where.size(), MSG_NOSIGNAL);
  std::string plainAnswer;
  char buffer[4096];
  // Reads until the server closes, which it does after answering this HTTP/1.0 request.
  for (ssize_t n; (n = ::recv(plain, buffer, sizeof buffer, 0)) > 0;)
    plainAnswer.append(buffer, static_cast<size_t>(n));
  ::close(plain);
  EXPECT_TRUE(plainAnswer.starts_with("HTTP/1.1 200 OK\r\n")) << plainAnswer;
  EXPECT_TRUE(plainAnswer.ends_with("port " + std::to_string(ports[0]))) << plainAnswer;

  const int secure = Connected(ports[1]);
  TClient client;
  ASSERT_TRUE(client.Connect(secure));
  const std::string large = "GET /large HTTP/1.0\r\n\r\n";
  SSL_write(client.Ssl, large.data(), static_cast<int>(large.size()));
  // Asks for more than the answer holds, 16 MiB against 8 MiB and a head, so the read ends at the
  // server's close and would also show surplus bytes.
  const std::string answer = client.Read(16 << 20);
  ::close(secure);
  const size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, head);
  // The blank line that ends the head takes 4 bytes, so the body starts at head + 4.
  EXPECT_EQ(answer.size() - head - 4, size_t(8 << 20));
  // Finds any byte lost, repeated or damaged at the places where a write had to wait, as far as it
  // is not an x.
  EXPECT_EQ(answer.find_first_not_of('x', head + 4), std::string::npos);
  bridge.SetActive(false);
}

} // namespace
} // namespace hosting

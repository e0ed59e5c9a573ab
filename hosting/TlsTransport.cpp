#include "hosting/TlsTransport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "hosting/HttpTypes.h"

namespace hosting {

void ReleaseTlsThreadState() {
  OPENSSL_thread_stop();
}

// Forward-secret AEAD suites only, in the order the server prefers when the client does
// not say (the client's order counts: every one of them is strong).
const char* const TlsCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                               "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                               "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
                               "DHE-RSA-CHACHA20-POLY1305";
const char* const TlsSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

namespace {

constexpr unsigned char Http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// One TLS record's worth of plain text: a file is encrypted this much at a time.
constexpr size_t FileChunk = 16384;

// The first queued OpenSSL error, for a message; clears the queue.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0)
    return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

// Why the file cannot be opened for reading ("No such file or directory", ...), or "".
std::string Unreadable(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return std::strerror(errno);
  std::fclose(file);
  return "";
}

// A passphrase-protected key cannot be asked for by a service: no prompt, it just fails.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

// Only HTTP/1.1 is spoken; a client that offers ALPN without it is told so at once.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, Http11, sizeof Http11, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

struct TFreeContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct TFreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TFreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

SSL_CTX* NewContext(const std::string& certificateFile, const std::string& keyFile) {
  ERR_clear_error();
  if (const std::string why = Unreadable(certificateFile); !why.empty())
    throw ETlsError("Cannot read the TLS certificate " + certificateFile + ": " + why);
  if (const std::string why = Unreadable(keyFile); !why.empty())
    throw ETlsError("Cannot read the TLS key " + keyFile + ": " + why);

  std::unique_ptr<SSL_CTX, TFreeContext> context(SSL_CTX_new(TLS_server_method()));
  if (!context)
    throw ETlsError("Cannot set up TLS: " + OpenSslReason());
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, TlsCiphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, TlsSuites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:prime256v1:secp384r1") != 1 ||
      SSL_CTX_set_dh_auto(ctx, 1) != 1)
    throw ETlsError("Cannot set up TLS: " + OpenSslReason());
  // A client that closes without close_notify is an ordinary end of a connection here:
  // HTTP frames its own messages.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let the engine advance by what went out; idle connections give their
  // buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, SelectProtocol, nullptr);

  if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1)
    throw ETlsError("Cannot use the TLS certificate " + certificateFile + ": " + OpenSslReason() +
                    " (a PEM certificate, then any intermediates, is expected)");

  std::unique_ptr<BIO, TFreeBio> keyInput(BIO_new_file(keyFile.c_str(), "r"));
  std::unique_ptr<EVP_PKEY, TFreeKey> key(
      keyInput ? PEM_read_bio_PrivateKey(keyInput.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key)
    throw ETlsError("Cannot use the TLS key " + keyFile + ": " + OpenSslReason() +
                    " (an unencrypted PEM private key is expected)");
  X509* certificate = SSL_CTX_get0_certificate(ctx);
  if (!certificate || X509_check_private_key(certificate, key.get()) != 1) {
    ERR_clear_error();
    throw ETlsError("The TLS key " + keyFile + " does not match the certificate " +
                    certificateFile);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    throw ETlsError("Cannot use the TLS key " + keyFile + ": " + OpenSslReason());
  ERR_clear_error();
  return context.release();
}

class TTlsTransport final : public ITransport {
public:
  TTlsTransport(std::unique_ptr<ITransport> plain, SSL* ssl)
      : FPlain(std::move(plain)), FSsl(ssl) {}
  ~TTlsTransport() override { SSL_free(FSsl); }
  TTlsTransport(const TTlsTransport&) = delete;
  TTlsTransport& operator=(const TTlsTransport&) = delete;

  int Fd() const override { return FPlain->Fd(); }

  ssize_t Receive(char* buffer, size_t size) override {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(FSsl, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n > 0)
      return n;
    return Failed(n);
  }

  ssize_t Send(std::string_view bytes, bool) override {
    if (bytes.empty())
      return 0;
    ERR_clear_error();
    errno = 0;
    const int n =
        SSL_write(FSsl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
    if (n > 0)
      return n;
    return Failed(n);
  }

  // The file goes through user space: it must be encrypted. A write that would block is
  // retried by the engine with the same offset and count, so the same bytes are read
  // again, as OpenSSL requires.
  ssize_t SendFile(int fileFd, off_t& offset, size_t count) override {
    if (!FChunk)
      FChunk = std::make_unique<char[]>(FileChunk);
    const size_t wanted = std::min(count, FileChunk);
    ssize_t got;
    do
      got = ::pread(fileFd, FChunk.get(), wanted, offset);
    while (got < 0 && errno == EINTR);
    if (got < 0)
      throw std::runtime_error(std::string("Cannot read the file being sent: ") +
                               std::strerror(errno));
    if (got == 0)
      return 0;
    const ssize_t n = Send(std::string_view(FChunk.get(), static_cast<size_t>(got)), true);
    if (n > 0)
      offset += n;
    return n;
  }

  void ShutdownWrite() override {
    // close_notify, once and without waiting for the client's; a handshake never
    // finished has nothing to close.
    if (SSL_is_init_finished(FSsl)) {
      ERR_clear_error();
      SSL_shutdown(FSsl);
      ERR_clear_error();
    }
    FPlain->ShutdownWrite();
  }

  bool BytesWaiting() override { return SSL_pending(FSsl) > 0 || FPlain->BytesWaiting(); }

private:
  ssize_t Failed(int result) {
    const int savedErrno = errno;
    switch (SSL_get_error(FSsl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Either way the engine calls again on the socket's next readiness, which it
      // watches both ways: a read that must first write, or a write that must first read,
      // is retried then.
      return WouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (savedErrno != 0)
        RaiseSocketError(savedErrno);
      throw ESocketClosed("the peer closed the TLS connection");
    default:
      throw std::runtime_error("TLS: " + OpenSslReason());
    }
  }

  std::unique_ptr<ITransport> FPlain;
  SSL* FSsl;
  std::unique_ptr<char[]> FChunk; // made by the first file sent
};

} // namespace

TTlsContext::TTlsContext(std::string certificateFile, std::string keyFile)
    : FCertificateFile(std::move(certificateFile)), FKeyFile(std::move(keyFile)),
      FContext(NewContext(FCertificateFile, FKeyFile)) {}

TTlsContext::~TTlsContext() {
  SSL_CTX_free(FContext);
}

void TTlsContext::Reload() {
  SSL_CTX* fresh = NewContext(FCertificateFile, FKeyFile);
  std::lock_guard lock(FLock);
  // Connections that use the old one hold their own reference to it.
  SSL_CTX_free(FContext);
  FContext = fresh;
}

std::unique_ptr<ITransport> TTlsContext::Wrap(std::unique_ptr<ITransport> plain) const {
  SSL* ssl;
  {
    std::lock_guard lock(FLock);
    ssl = SSL_new(FContext);
  }
  if (!ssl) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  if (SSL_set_fd(ssl, plain->Fd()) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  SSL_set_accept_state(ssl);
  // An answer leaves as several records (the head, then the body); with Nagle's rule the
  // later ones would wait for the client's delayed acknowledgement of the first.
  int on = 1;
  ::setsockopt(plain->Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  try {
    return std::make_unique<TTlsTransport>(std::move(plain), ssl);
  } catch (...) {
    SSL_free(ssl);
    throw;
  }
}

} // namespace hosting

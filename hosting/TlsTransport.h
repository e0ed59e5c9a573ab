#pragma once
// HTTPS: a listener given a TLS context wraps each accepted connection's transport in an
// encrypted one. TLS 1.2 and 1.3 only, forward-secret AEAD ciphers only, ALPN "http/1.1".
// The context can be reloaded from its files while connections are open: those keep the
// certificate they shook hands with, new handshakes take the new one.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hosting/Transport.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace hosting {

// The certificate or key cannot be used; the message names the file and why.
class ETlsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Frees what the TLS library keeps for the calling thread (its error queue); the next
// call on the thread makes it anew. For threads that leave TLS work behind but live on.
void ReleaseTlsThreadState();

// The cipher lists the server offers: TLS 1.2 in OpenSSL's cipher-string syntax, TLS 1.3
// as suites.
extern const char* const TlsCiphers;
extern const char* const TlsSuites;

class TTlsContext {
public:
  // certificateFile: PEM, the server's certificate first, then any intermediates.
  // keyFile: its PEM private key. Raises ETlsError when either cannot be read or parsed,
  // or when they do not belong together.
  TTlsContext(std::string certificateFile, std::string keyFile);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  // Reads both files again. On failure raises ETlsError and keeps the current ones.
  void Reload();

  // The encrypted transport over plain, which it owns; the handshake happens in its first
  // Receive or Send.
  std::unique_ptr<ITransport> Wrap(std::unique_ptr<ITransport> plain) const;

  const std::string& CertificateFile() const { return FCertificateFile; }
  const std::string& KeyFile() const { return FKeyFile; }

private:
  std::string FCertificateFile;
  std::string FKeyFile;
  mutable std::mutex FLock;
  SSL_CTX* FContext = nullptr; // one reference held here, one by each connection's SSL
};

} // namespace hosting

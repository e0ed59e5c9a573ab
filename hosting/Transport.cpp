/*
 * Moves bytes over a socket for the engine without waiting. Each transfer retries when a signal
 * interrupts it, returns WouldBlock when the socket is not ready, and passes other errors to
 * RaiseSocketError, which always throws: ESocketClosed when the peer has gone, a plain
 * runtime_error otherwise.
 */
#include "hosting/Transport.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hosting/HttpTypes.h"

namespace hosting {

namespace {

bool PeerHasGone(int error) {
  return error == ECONNRESET || error == ECONNABORTED || error == EPIPE || error == ESHUTDOWN ||
         error == ETIMEDOUT || error == ENOTCONN;
}

} // namespace

void RaiseSocketError(int error) {
  if (PeerHasGone(error))
    throw ESocketClosed(std::strerror(error));
  throw std::runtime_error("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error));
}

TSocketTransport::~TSocketTransport() {
  if (FFd >= 0)
    ::close(FFd);
}

ssize_t TSocketTransport::Receive(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(FFd, buffer, size, MSG_DONTWAIT);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return WouldBlock;
    RaiseSocketError(errno);
  }
}

ssize_t TSocketTransport::Send(std::string_view bytes, bool more) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE; MSG_MORE
    // lets the kernel hold back a partly filled segment for the bytes to follow.
    const ssize_t n = ::send(FFd, bytes.data(), bytes.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return WouldBlock;
    RaiseSocketError(errno);
  }
}

ssize_t TSocketTransport::SendFile(int fileFd, off_t& offset, size_t count) {
  for (;;) {
    // The kernel advances offset by what it sent. There is no per-call flag against blocking here,
    // so WouldBlock depends on the socket itself being non-blocking.
    const ssize_t n = ::sendfile(FFd, fileFd, &offset, count);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return WouldBlock;
    RaiseSocketError(errno);
  }
}

void TSocketTransport::ShutdownWrite() {
  ::shutdown(FFd, SHUT_WR);
}

bool TSocketTransport::BytesWaiting() {
  char probe;
  // Peeking leaves the byte for the next Receive. A closed connection (0) and an error (-1) both
  // count as nothing waiting.
  return ::recv(FFd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

} // namespace hosting

#pragma once
// A connection's byte transport under the connection machine: plain TCP here; an
// encrypted transport implements the same calls over the same descriptor. Never blocks:
// a call that would wait says so and the engine waits for the descriptor's readiness.

#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace hosting {

class ITransport {
public:
  static constexpr ssize_t WouldBlock = -1;
  virtual ~ITransport() = default;
  virtual int Fd() const = 0;
  // Bytes read; 0: the peer closed; WouldBlock. Raises ESocketClosed when the peer has
  // gone, std::runtime_error for any other failure.
  virtual ssize_t Receive(char* buffer, size_t size) = 0;
  // Bytes written or WouldBlock; raises as Receive. more: further bytes follow at once.
  virtual ssize_t Send(std::string_view bytes, bool more) = 0;
  // Writes up to count bytes of the file from offset (advanced), as Send.
  virtual ssize_t SendFile(int fileFd, off_t& offset, size_t count) = 0;
  // No more bytes go out; the peer sees the end.
  virtual void ShutdownWrite() = 0;
  // Whether bytes have arrived that were not read yet.
  virtual bool BytesWaiting() = 0;
  // Whether a Receive that filled less than its buffer, or said WouldBlock, took
  // everything that had arrived, so that the next one would only say WouldBlock until
  // the descriptor is readable again.
  virtual bool ShortReadDrains() const { return false; }
};

// A connected TCP socket in non-blocking mode. Owns the descriptor.
class TSocketTransport final : public ITransport {
public:
  explicit TSocketTransport(int fd) : FFd(fd) {}
  ~TSocketTransport() override;
  TSocketTransport(const TSocketTransport&) = delete;
  TSocketTransport& operator=(const TSocketTransport&) = delete;
  int Fd() const override { return FFd; }
  ssize_t Receive(char* buffer, size_t size) override;
  ssize_t Send(std::string_view bytes, bool more) override;
  ssize_t SendFile(int fileFd, off_t& offset, size_t count) override;
  void ShutdownWrite() override;
  bool BytesWaiting() override;
  bool ShortReadDrains() const override { return true; }

private:
  int FFd;
};

// Raises ESocketClosed for the errors that mean the peer has gone, else
// "Socket Error # %d\n<description>".
[[noreturn]] void RaiseSocketError(int error);

} // namespace hosting

/*
 * Byte sources for response bodies, one over a string in memory and one over an open file. Both
 * keep their own position and return 0 at the end. Opening a file goes through a single step that
 * takes over the descriptor, rejects directories and records size and modification time for later
 * use.
 */
#include "hosting/Stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosting/HttpTypes.h"

namespace hosting {

size_t TStringStream::Read(char* buffer, size_t count) {
  size_t available = FData.size() - FPosition;
  size_t n = count < available ? count : available;
  std::memcpy(buffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

TFileStream::TFileStream(const std::string& fileName, uint64_t startOffset) {
  Take(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC), fileName, startOffset, nullptr);
}

std::unique_ptr<TFileStream> TFileStream::OpenRegular(const std::string& fileName) {
  // Non-blocking, so that a FIFO of that name cannot hold the thread in open.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A missing file is an ordinary answer and gives null, as does anything that is not a regular
  // file. Other failures, such as denied permission, go on to Take, which raises them.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
    return nullptr;
  struct stat info {};
  const bool known = fd >= 0 && ::fstat(fd, &info) == 0;
  if (known && !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<TFileStream> stream(new TFileStream());
  stream->Take(fd, fileName, 0, known ? &info : nullptr);
  return stream;
}

// Owns fd from here, whatever happens.
void TFileStream::Take(int fd, const std::string& fileName, uint64_t startOffset,
                       const struct stat* known) {
  FFd = fd;
  struct stat info {};
  if (known)
    info = *known;
  if (FFd >= 0 && ((!known && ::fstat(FFd, &info) != 0) || S_ISDIR(info.st_mode))) {
    // The reason is saved because close may overwrite errno, and the message below is built from
    // it.
    int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(FFd);
    FFd = -1;
    errno = error;
  }
  if (FFd < 0)
    throw EWebError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  FSize = static_cast<uint64_t>(info.st_size);
  FModifiedSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  FModifiedNanoseconds = info.st_mtim.tv_nsec;
  SetStartOffset(startOffset);
}

void TFileStream::SetStartOffset(uint64_t startOffset) {
  // An offset past the end is cut to the size: 500 in a 300-byte file starts at 300, and the first
  // read returns 0.
  FStart = startOffset < FSize ? startOffset : FSize;
  FPosition = FStart;
}

TFileStream::~TFileStream() {
  if (FFd >= 0)
    ::close(FFd);
}

size_t TFileStream::Read(char* buffer, size_t count) {
  // The size recorded at opening is the limit, so bytes appended to the file later are not
  // delivered.
  if (FPosition >= FSize)
    return 0;
  uint64_t left = FSize - FPosition;
  if (count > left)
    count = static_cast<size_t>(left);
  for (;;) {
    ssize_t n = ::pread(FFd, buffer, count, static_cast<off_t>(FPosition));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return 0;
    FPosition += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

} // namespace hosting

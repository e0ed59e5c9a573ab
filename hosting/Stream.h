#pragma once
// Byte streams for response bodies. A response owns its stream and writes it
// whole, from its start.

#include <cstdint>
#include <memory>
#include <string>

struct stat;

namespace hosting {

class TStream {
public:
  virtual ~TStream() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to count bytes at the current position; returns 0 at the end.
  virtual size_t Read(char* buffer, size_t count) = 0;
  virtual void Rewind() = 0;
  // The file descriptor and start offset when the stream is a plain file region
  // (lets the writer use sendfile); -1 otherwise.
  virtual int FileDescriptor() const { return -1; }
  virtual uint64_t FileOffset() const { return 0; }
};

class TStringStream : public TStream {
public:
  explicit TStringStream(std::string data) : FData(std::move(data)) {}
  uint64_t Size() const override { return FData.size(); }
  size_t Read(char* buffer, size_t count) override;
  void Rewind() override { FPosition = 0; }
  const std::string& Data() const { return FData; }

private:
  std::string FData;
  size_t FPosition = 0;
};

// Reads a file from a start offset to its end. Owns the descriptor.
class TFileStream : public TStream {
public:
  // Raises EWebError "Cannot open file \"%s\". %s" when the file cannot be opened.
  explicit TFileStream(const std::string& fileName, uint64_t startOffset = 0);
  // The regular file of that name, or null when there is none (nothing there, or not a
  // regular file). Opened before it is looked at: one look at the file system, not two.
  // Raises as the constructor does for any other failure to open it.
  static std::unique_ptr<TFileStream> OpenRegular(const std::string& fileName);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  uint64_t Size() const override { return FSize - FStart; }
  size_t Read(char* buffer, size_t count) override;
  void Rewind() override { FPosition = FStart; }
  int FileDescriptor() const override { return FFd; }
  uint64_t FileOffset() const override { return FStart; }
  // Leaves out the file's first bytes; the position goes back to the (new) start.
  void SetStartOffset(uint64_t startOffset);
  // The file's modification time.
  int64_t ModifiedSeconds() const { return FModifiedSeconds; }
  long ModifiedNanoseconds() const { return FModifiedNanoseconds; }

private:
  TFileStream() = default;
  // known: the file's status when already looked up.
  void Take(int fd, const std::string& fileName, uint64_t startOffset, const struct stat* known);

  int64_t FModifiedSeconds = 0;
  long FModifiedNanoseconds = 0;
  int FFd = -1;
  uint64_t FSize = 0;
  uint64_t FStart = 0;
  uint64_t FPosition = 0;
};

} // namespace hosting

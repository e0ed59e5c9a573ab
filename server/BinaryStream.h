#pragma once
// TStream: bytes a server method takes or gives, with the media type and the download
// file name they are sent with. A stream made from a file is read from disk as it is
// sent, never held in memory whole.

#include <cstdint>
#include <memory>
#include <string>

#include "hosting/Stream.h"
#include "server/Object.h"

namespace server {

class TStream : public TObject {
public:
  static constexpr const char* DefaultContentType = "application/octet-stream";

  explicit TStream(std::unique_ptr<hosting::TStream> body,
                   std::string contentType = DefaultContentType, std::string fileName = {});
  static std::unique_ptr<TStream> FromBytes(std::string bytes,
                                            std::string contentType = DefaultContentType,
                                            std::string fileName = {});
  // Raises EDSServerError "Cannot open file ..." when the file cannot be read.
  static std::unique_ptr<TStream> FromFile(const std::string& path,
                                           std::string contentType = DefaultContentType,
                                           std::string fileName = {});

  uint64_t Size() const { return FBody ? FBody->Size() : 0; }
  // Every byte, read from the start; for the JSON form and for methods that take input.
  std::string ReadAll() const;
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string value) { FContentType = std::move(value); }
  // Empty: the reply is shown in place rather than offered as a download.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string value) { FFileName = std::move(value); }
  // Hands the bytes over (to a response); the stream is empty afterwards.
  std::unique_ptr<hosting::TStream> TakeBody() { return std::move(FBody); }

private:
  std::unique_ptr<hosting::TStream> FBody;
  std::string FContentType;
  std::string FFileName;
};

// The "Content-Disposition" value that offers fileName as a download (RFC 6266): an
// ASCII fallback name and, when the name is not plain ASCII, its UTF-8 form.
std::string AttachmentDisposition(const std::string& fileName);

} // namespace server

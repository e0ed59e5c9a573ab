/*
 * Wraps a byte body with its media type and download name, made from bytes or from a regular file,
 * and builds the header value that names a download. A file that cannot be opened surfaces as
 * EDSServerError, whether OpenRegular throws or returns nothing.
 */
#include "server/BinaryStream.h"

#include "server/DBValue.h"

namespace server {

TStream::TStream(std::unique_ptr<hosting::TStream> body, std::string contentType,
                 std::string fileName)
    : FBody(std::move(body)), FContentType(std::move(contentType)), FFileName(std::move(fileName)) {
  // An empty type passed in counts as none given.
  if (FContentType.empty())
    FContentType = DefaultContentType;
}

std::unique_ptr<TStream> TStream::FromBytes(std::string bytes, std::string contentType,
                                            std::string fileName) {
  return std::make_unique<TStream>(std::make_unique<hosting::TStringStream>(std::move(bytes)),
                                   std::move(contentType), std::move(fileName));
}

std::unique_ptr<TStream> TStream::FromFile(const std::string& path, std::string contentType,
                                           std::string fileName) {
  std::unique_ptr<hosting::TFileStream> file;
  try {
    file = hosting::TFileStream::OpenRegular(path);
  } catch (const std::exception& e) {
    throw EDSServerError(e.what());
  }
  if (!file)
    throw EDSServerError("Cannot open file \"" + path + "\". Not a regular file");
  return std::make_unique<TStream>(std::move(file), std::move(contentType), std::move(fileName));
}

std::string TStream::ReadAll() const {
  std::string bytes;
  if (!FBody)
    return bytes;
  if (const auto* text = dynamic_cast<const hosting::TStringStream*>(FBody.get()))
    return text->Data();
  // The body may have been partly read, so reading starts over; the second Rewind leaves it at the
  // start for the next reader.
  FBody->Rewind();
  bytes.resize(FBody->Size());
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t got = FBody->Read(bytes.data() + done, bytes.size() - done);
    // The body gave fewer bytes than Size() said; the resize below cuts the result to what came.
    if (got == 0)
      break;
    done += got;
  }
  bytes.resize(done);
  FBody->Rewind();
  return bytes;
}

std::string AttachmentDisposition(const std::string& fileName) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string fallback;
  std::string encoded;
  bool plain = true;
  // The UTF-8 name "é.txt" starts with the bytes C3 A9: encoded becomes "%C3%A9.txt" and fallback
  // "__.txt", one underscore per byte. A space is escaped in encoded but keeps the name plain, so
  // encoded is then left out.
  for (unsigned char c : fileName) {
    const bool token =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (token) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += Hex[c >> 4];
      encoded += Hex[c & 15];
    }
    // Quotes, backslashes and control bytes would end or break the quoted name.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      fallback += '_';
    } else {
      fallback += static_cast<char>(c);
    }
  }
  std::string value = "attachment; filename=\"" + fallback + "\"";
  if (!plain)
    value += "; filename*=UTF-8''" + encoded;
  return value;
}

} // namespace server

/*
 * Turns the encoded text of a request into plain strings: the target, query and form fields,
 * cookies and base64. SplitTarget cuts the query off first and hands the rest to DecodePath, which
 * normalises the raw text and then feeds it to TPathDecoder piece by piece. Paths and fields treat
 * errors differently: DecodePath drops a bad escape, while DecodeField raises EWebError. In each
 * case splitting comes before decoding, so an escaped separator stays part of its value.
 */
#include "hosting/UrlCoding.h"

#include <algorithm>

#include "hosting/HttpText.h"
#include "hosting/HttpTypes.h"

namespace hosting {

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Length of "scheme://" at the start of text, or 0.
size_t SchemeLength(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == 0 || colon == std::string_view::npos)
    return 0;
  for (size_t i = 0; i < colon; ++i)
    if (!IsSchemeChar(text[i]))
      return 0;
  return colon + 3;
}

// Returns -1 at the first character that is no hexadecimal digit. Empty text gives 0, so callers
// must check the length themselves; they pass at most four digits, which fit an int.
int HexValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    int digit = HexDigitValue(c);
    if (digit < 0)
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Turns decoded UTF-16 units (kept in a side buffer) into UTF-8 as they end.
class TPathDecoder {
public:
  void Byte(char c) {
    FlushUnit();
    FBytes += c;
  }
  void Unit(uint32_t unit) {
    // A surrogate pair makes one character: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (FHighSurrogate != 0 && unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(FBytes, 0x10000 + ((FHighSurrogate - 0xD800) << 10) + (unit - 0xDC00));
      FHighSurrogate = 0;
      return;
    }
    // A high surrogate that was still waiting has no partner now, so its U+FFFD must go out before
    // this unit to keep the order.
    FlushUnit();
    if (unit >= 0xD800 && unit <= 0xDBFF)
      FHighSurrogate = unit;
    else
      AppendUtf8(FBytes, unit); // a lone low surrogate becomes U+FFFD
  }
  std::string Finish() {
    FlushUnit();
    return Utf8Sanitized(FBytes);
  }

private:
  void FlushUnit() {
    if (FHighSurrogate != 0)
      AppendUtf8(FBytes, 0xFFFD);
    FHighSurrogate = 0;
  }
  std::string FBytes;
  // 0 means that no high surrogate is waiting for its low half.
  uint32_t FHighSurrogate = 0;
};

} // namespace

std::string DecodePath(std::string_view rawPath, std::string* urlHost) {
  if (rawPath == "*")
    return "*";
  // A plain ASCII path with nothing to decode, as nearly every one is, is its own decoding.
  if (std::ranges::none_of(
          rawPath, [](char c) { return c == '%' || c == '\\' || c == '#' || (c & 0x80); }) &&
      SchemeLength(rawPath) == 0)
    return std::string(rawPath);
  std::string path(rawPath);
  // Only literal backslashes and "#" count here, as escapes are decoded later: "%5C" ends up as a
  // backslash in the path and "%23" as a "#".
  size_t hash = path.find('#');
  for (size_t i = 0; i < path.size() && i < hash; ++i)
    if (path[i] == '\\')
      path[i] = '/';
  if (size_t schemeLength = SchemeLength(path)) {
    size_t hostEnd = path.find_first_of("/#", schemeLength);
    if (hostEnd == std::string::npos)
      hostEnd = path.size();
    if (urlHost)
      *urlHost = path.substr(schemeLength, hostEnd - schemeLength);
    path = hostEnd < path.size() && path[hostEnd] == '/' ? path.substr(hostEnd) : "/";
  }
  hash = path.find('#');
  if (hash != std::string::npos)
    path.resize(hash);

  TPathDecoder decoder;
  for (size_t i = 0; i < path.size();) {
    if (path[i] != '%') {
      decoder.Byte(path[i++]);
      continue;
    }
    // "%u00e9" takes six characters. When they are too few or not hexadecimal, the code below
    // treats the text as a bad %XX escape and drops three characters.
    if (i + 5 < path.size() && (path[i + 1] == 'u' || path[i + 1] == 'U')) {
      int unit = HexValue(std::string_view(path).substr(i + 2, 4));
      if (unit >= 0) {
        decoder.Unit(static_cast<uint32_t>(unit));
        i += 6;
        continue;
      }
    }
    int value = HexValue(std::string_view(path).substr(i + 1, 2));
    // The length test is needed because HexValue accepts a cut-off escape: a final "%4" would give
    // 4 and a final "%" would give 0.
    if (value >= 0 && i + 2 < path.size())
      decoder.Byte(static_cast<char>(value));
    i += 3; // an invalid escape goes with its digits
  }
  return decoder.Finish();
}

// The cut is made at the first literal "?", so a "%3F" stays in the path. Query is kept encoded,
// because DecodeFields must split it before decoding.
TTargetParts SplitTarget(std::string_view target) {
  TTargetParts parts;
  size_t question = target.find('?');
  parts.RawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    parts.Query = std::string(target.substr(question + 1));
  parts.Path = DecodePath(parts.RawPath, &parts.UrlHost);
  return parts;
}

std::string DecodeField(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c != '%') {
      // Tested before the length check, so a "%%" at the very end of the text is accepted.
      bytes += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      bytes += '%';
      ++i;
    } else if (i + 2 >= text.size()) {
      throw EWebError("Error decoding URL style (%XX) encoded string at position " +
                      std::to_string(i));
    } else {
      int value = HexValue(text.substr(i + 1, 2));
      if (value < 0)
        throw EWebError("Invalid URL encoded character (" + std::string(text.substr(i, 3)) +
                        ") at position " + std::to_string(i));
      bytes += static_cast<char>(value);
      i += 2;
    }
  }
  // The choice is made for the whole field: "%E9" alone is not valid UTF-8, so it is read as
  // Latin-1 and becomes the two UTF-8 bytes of U+00E9.
  if (IsValidUtf8(bytes))
    return bytes;
  return Latin1ToUtf8(bytes);
}

TStrings DecodeFields(std::string_view text) {
  TStrings fields;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '"')
      quoted = !quoted;
    if (i < text.size() && (text[i] != '&' || quoted))
      continue;
    // Empty entries, as in "a=1&&b=2", are skipped. A quote that is never closed makes the rest of
    // the text one entry.
    if (i > start)
      fields.AddText(DecodeField(text.substr(start, i - start)));
    start = i + 1;
  }
  return fields;
}

// Adds to what fields already holds, so several headers can be gathered in one list. The cookie
// text is not percent-decoded.
void AddCookies(TStrings& fields, std::string_view header) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos)
      end = header.size();
    std::string_view cookie = TrimBlanks(header.substr(start, end - start));
    if (!cookie.empty())
      fields.AddText(cookie);
    // After the last cookie end is the header's size, so start passes it and the loop stops.
    start = end + 1;
  }
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      continue;
    // Each character adds six bits, and a byte is taken from the top once eight are there. "TWE="
    // brings 18 bits: "M" and "a" go out, the two bits left over are dropped and "=" is skipped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

} // namespace hosting

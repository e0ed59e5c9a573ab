#include "hosting/HttpText.h"

#include <array>
#include <cstring>

namespace hosting {

std::string AsciiUpper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
  return result;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  if (a == b) // header names mostly come in the case they are looked up in
    return true;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i]))
      return false;
  return true;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// An empty part is found in any text, even an empty one, because the loop still runs once at
// position 0.
bool ContainsText(std::string_view text, std::string_view part) {
  if (part.size() > text.size())
    return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (SameText(text.substr(i, part.size()), part))
      return true;
  return false;
}

size_t AppendUnquoted(std::string_view text, size_t start, std::string& out, bool* closed) {
  size_t i = start;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '"') {
      out += '"';
      i += 2;
      continue;
    }
    if (closed)
      *closed = true;
    return i + 1;
  }
  if (closed)
    *closed = false;
  return i;
}

// The result is a view into the argument's storage and must not outlive it. Line breaks are not
// trimmed; text of blanks alone gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t'))
    ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
    --last;
  return text.substr(first, last - first);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // Surrogates and values past the Unicode range become U+FFFD, so what is appended is valid UTF-8
  // whatever the caller passes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 2, 0x02 and 0x2C and is written as E2 82 AC.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

namespace {

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view text, size_t pos, uint32_t& cp) {
  // The caller must pass a pos inside the text. The cast matters where char is signed: a byte such
  // as 0xE2 would otherwise turn negative. When 0 is returned, cp may hold a half-built value and
  // must not be used.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  size_t length;
  uint32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; testing this first keeps the loop's
  // reads in bounds.
  if (pos + length > text.size())
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // min is the smallest code point that needs this length, so overlong forms fail: C0 AF would
  // decode to 0x2F, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

} // namespace

size_t AsciiPrefixLength(std::string_view text) {
  // Eight bytes at a time: bodies and templates are long runs of ASCII.
  size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080u)
      break;
  }
  while (pos < text.size() && !(text[pos] & 0x80))
    ++pos;
  return pos;
}

bool IsValidUtf8(std::string_view bytes) {
  uint32_t cp;
  for (size_t pos = AsciiPrefixLength(bytes); pos < bytes.size();) {
    if (!(bytes[pos] & 0x80)) {
      ++pos;
      continue;
    }
    size_t length = DecodeUtf8(bytes, pos, cp);
    if (length == 0)
      return false;
    pos += length;
  }
  return true;
}

std::string Utf8Sanitized(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  uint32_t cp;
  // Valid text is copied in runs: most replies are ASCII throughout.
  size_t run = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t length = DecodeUtf8(bytes, pos, cp);
    if (length == 0) {
      out.append(bytes.substr(run, pos - run));
      AppendUtf8(out, 0xFFFD);
      run = ++pos;
    } else {
      pos += length;
    }
  }
  out.append(bytes.substr(run));
  return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Without the unsigned cast a negative char would become a huge code point and come out as
  // U+FFFD. Byte 0xE9 is written as C3 A9.
  for (char c : bytes)
    AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

// The choice is made for the whole text: one invalid byte makes every byte be read as ISO-8859-1,
// including sequences that were valid by themselves.
std::string BytesToText(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : Latin1ToUtf8(bytes);
}

namespace {

// Code points of windows-1252 bytes 0x80-0x9F (0 where the byte is unassigned).
constexpr std::array<uint16_t, 32> Windows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

enum class TCharset { Latin1, Utf8, Ascii, Windows1252 };

TCharset CharsetOf(std::string_view name) {
  if (SameText(name, "utf-8") || SameText(name, "utf8"))
    return TCharset::Utf8;
  if (SameText(name, "us-ascii") || SameText(name, "ascii"))
    return TCharset::Ascii;
  if (SameText(name, "windows-1252") || SameText(name, "cp1252"))
    return TCharset::Windows1252;
  return TCharset::Latin1;
}

char EncodeChar(uint32_t cp, TCharset charset) {
  if (cp < 0x80)
    return char(cp);
  switch (charset) {
  case TCharset::Latin1:
    return cp < 0x100 ? char(cp) : '?';
  case TCharset::Windows1252:
    // From 0xA0 up windows-1252 agrees with ISO-8859-1. The range below it needs the table, where
    // the index gives the byte: U+20AC at index 0 becomes 0x80.
    if (cp >= 0xA0 && cp < 0x100)
      return char(cp);
    for (size_t i = 0; i < Windows1252High.size(); ++i)
      if (Windows1252High[i] != 0 && Windows1252High[i] == cp)
        return char(0x80 + i);
    return '?';
  // ASCII ends here, since its code points were already returned above.
  default:
    return '?';
  }
}

} // namespace

std::string EncodeText(std::string_view text, std::string_view charset) {
  TCharset target = CharsetOf(charset);
  // UTF-8 needs no mapping, only repair of invalid bytes, so the loop below handles just the
  // single-byte charsets.
  if (target == TCharset::Utf8)
    return Utf8Sanitized(text);
  std::string out;
  out.reserve(text.size());
  uint32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    size_t length = DecodeUtf8(text, pos, cp);
    if (length == 0) {
      out += '?';
      ++pos;
      continue;
    }
    out += EncodeChar(cp, target);
    pos += length;
  }
  return out;
}

std::string HtmlEscaped(std::string_view text, bool apostrophes) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      if (apostrophes) {
        out += "&#39;";
        break;
      }
      [[fallthrough]];
    default:
      out += c;
    }
  }
  return out;
}

std::string AsciiHeaderText(std::string_view text) {
  std::string out;
  AppendAsciiHeaderText(out, text);
  return out;
}

void AppendAsciiHeaderText(std::string& out, std::string_view text) {
  // Nearly every status line and header is printable ASCII throughout: one copy.
  // Checked eight bytes at a time: a byte below 0x20, or one above 0x7E, ends the run.
  constexpr uint64_t Ones = 0x0101010101010101u, Highs = 0x8080808080808080u;
  size_t clean = 0;
  for (; clean + 8 <= text.size(); clean += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + clean, 8);
    if ((((word - 0x20 * Ones) & ~word) | (word + Ones) | word) & Highs)
      break;
  }
  while (clean < text.size() && static_cast<unsigned char>(text[clean]) - 0x20u < 0x5Fu)
    ++clean;
  out.append(text.substr(0, clean));
  if (clean == text.size())
    return;
  out.reserve(out.size() + text.size() - clean);
  for (size_t i = clean; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      out += '?';
      // A well-formed sequence stands for one character.
      const size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                            : byte >= 0xE0 && byte <= 0xEF ? 3
                            : byte >= 0xC2 && byte <= 0xDF ? 2
                                                           : 1;
      size_t continuation = 1;
      while (continuation < length && i + continuation < text.size() &&
             (static_cast<unsigned char>(text[i + continuation]) & 0xC0) == 0x80)
        ++continuation;
      if (continuation == length)
        i += length - 1;
    }
  }
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace hosting

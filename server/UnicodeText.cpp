/*
 * Converts text between UTF-8 and UTF-16 and builds upper-cased forms for comparing names.
 * Utf8ToUtf16 and AssignUpperCase read their input through NextCodePoint, which always moves
 * forward by at least one byte, so their loops end on bad input too. Utf16ToUtf8 and
 * AssignUpperCase write through AppendUtf8. ASCII takes a short path that skips decoding and
 * locale tables.
 */
#include "server/UnicodeText.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace server {
namespace {

constexpr char32_t Replacement = 0xFFFD;

// Expects a valid code point and does not check it. U+20AC, for instance, takes the three-byte
// branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the code point at text[pos], advancing pos; ill-formed input yields
// U+FFFD and consumes one byte.
char32_t NextCodePoint(std::string_view text, size_t& pos) {
  // The cast matters where char is signed: 0xE2 would otherwise turn negative and fail the range
  // tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  char32_t cp = 0;
  // Smallest value that needs this length. It catches overlong forms: E0 80 AF decodes to 0x2F,
  // below 0x800, and is refused.
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return Replacement;
  }
  if (pos + length > text.size()) {
    ++pos;
    return Replacement;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return Replacement;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return Replacement;
  }
  pos += length;
  return cp;
}

// The C library's Unicode tables, independent of the process locale.
locale_t Utf8Locale() {
  // Created once on first use and kept for the life of the process. It is null if the system lacks
  // this locale, and UpperCodePoint then leaves non-ASCII letters unchanged.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

char32_t UpperCodePoint(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp;
  const locale_t locale = Utf8Locale();
  if (locale == static_cast<locale_t>(0))
    return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (!(text[pos] & 0x80)) { // ASCII runs need no decoding
      out += static_cast<char16_t>(text[pos++]);
      continue;
    }
    const char32_t cp = NextCodePoint(text, pos);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 less 0x10000 is 0xF600; its top ten bits give D83D and its low ten bits DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit < 0x80) {
      out += static_cast<char>(unit);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low surrogate was used up with the high one, so the loop must not see it again.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, Replacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out;
  AssignUpperCase(out, text);
  return out;
}

// The buffer is cleared before text is read, so text must not be a view into out.
void AssignUpperCase(std::string& out, std::string_view text) {
  out.clear();
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (!(c & 0x80)) { // ASCII needs no tables
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      ++pos;
      continue;
    }
    const size_t start = pos;
    const char32_t cp = NextCodePoint(text, pos);
    // A genuine U+FFFD takes three bytes, a decoding failure one. Keeping the raw byte means names
    // that differ only in bad bytes, such as FF and FE, stay different.
    if (cp == Replacement && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD"))
      out.append(text.substr(start, pos - start)); // keep undecodable bytes as they are
    else
      AppendUtf8(out, UpperCodePoint(cp));
  }
}

bool SameText(std::string_view a, std::string_view b) {
  return UpperCase(a) == UpperCase(b);
}

} // namespace server

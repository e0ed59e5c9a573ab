#pragma once
// Text helpers of the HTTP host: ASCII case rules, blanks, UTF-8, charsets and
// HTTP dates. Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace hosting {

// Inline: compared byte by byte on every request's header names and paths.
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
std::string AsciiUpper(std::string_view text);
bool SameText(std::string_view a, std::string_view b); // ASCII letters ignoring case
bool StartsWithText(std::string_view text, std::string_view prefix);
bool ContainsText(std::string_view text, std::string_view part);
std::string_view TrimBlanks(std::string_view text); // blanks and tabs
// Reads a double-quoted run whose opening quote is before start: appends its text to out,
// a doubled quote as one, and returns the position after the closing quote, or
// text.size() when there is none (then closed, when given, is false).
size_t AppendUnquoted(std::string_view text, size_t start, std::string& out,
                      bool* closed = nullptr);

// Bytes off the wire as internal text: kept when they are valid UTF-8, otherwise
// read one character per byte (ISO-8859-1).
std::string BytesToText(std::string_view bytes);
std::string Latin1ToUtf8(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);
// How many bytes at the start of text are ASCII; text.size(): all of them.
size_t AsciiPrefixLength(std::string_view text);
// Reads bytes as UTF-8; every byte of an invalid sequence becomes U+FFFD.
std::string Utf8Sanitized(std::string_view bytes);
void AppendUtf8(std::string& out, uint32_t codePoint);

// Internal text encoded in a response charset ("ISO-8859-1" when empty or unknown,
// "utf-8", "us-ascii", "windows-1252"); what the charset cannot hold becomes "?".
std::string EncodeText(std::string_view text, std::string_view charset);

// Text for a status line or header, which go out as printable ASCII: each control
// character (CR and LF included, which would end the header early) becomes a blank,
// each character outside ASCII (a whole UTF-8 sequence, or a stray byte) a "?".
std::string AsciiHeaderText(std::string_view text);
// The same, appended to out.
void AppendAsciiHeaderText(std::string& out, std::string_view text);

// Text written into HTML, inside elements and attribute values alike: &, <, > and "
// become character references, and so does ' unless apostrophes is false.
std::string HtmlEscaped(std::string_view text, bool apostrophes = true);

int HexDigitValue(char c); // -1 when not a hexadecimal digit

} // namespace hosting

#pragma once
// Conversions between the UTF-8 text used inside the program and the UTF-16 code
// units of server-method strings, and the Unicode upper-casing of names.

#include <string>
#include <string_view>

namespace server {

// Ill-formed UTF-8 (stray bytes, overlong forms, surrogates) becomes U+FFFD per bad byte.
std::u16string Utf8ToUtf16(std::string_view text);

// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Unicode simple upper-casing, code point by code point.
std::string UpperCase(std::string_view text);
// The same into out, whose buffer is kept: for a lookup key built on every call.
void AssignUpperCase(std::string& out, std::string_view text);

// Equal after upper-casing both.
bool SameText(std::string_view a, std::string_view b);

} // namespace server

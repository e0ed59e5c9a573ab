// The mask matcher: a mask either compiles or raises the invalid-mask error, and
// matching any text against it ends quickly and agrees with a plain reference
// matcher for the masks that are pure ASCII.

#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "hosting/HttpTypes.h"
#include "web/Mask.h"

namespace {

char Fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Matches one set "[...]" at mask[m] against c; sets next to the position after it.
bool SetMatches(std::string_view mask, size_t m, char c, size_t& next) {
  size_t i = m + 1;
  const bool negated = i < mask.size() && mask[i] == '!';
  if (negated)
    ++i;
  bool found = false;
  bool first = true;
  while (i < mask.size() && (first || mask[i] != ']')) {
    first = false;
    const char low = mask[i];
    char high = low;
    if (i + 2 < mask.size() && mask[i + 1] == '-') {
      high = mask[i + 2];
      i += 3;
    } else {
      ++i;
    }
    const auto in = [&](char x) { return x >= low && x <= high; };
    const char other =
        c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : (c >= 'A' && c <= 'Z' ? c + 32 : c);
    found = found || in(c) || in(other);
  }
  next = i + 1;
  return found != negated;
}

// Exponential but obviously right; only used on short inputs.
bool Reference(std::string_view mask, size_t m, std::string_view text, size_t t) {
  if (m == mask.size())
    return t == text.size();
  if (mask[m] == '*') {
    size_t after = m;
    while (after < mask.size() && (mask[after] == '*' || mask[after] == '?'))
      ++after;
    for (size_t k = t; k <= text.size(); ++k)
      if (Reference(mask, after, text, k))
        return true;
    return false;
  }
  if (t == text.size())
    return false;
  if (mask[m] == '?')
    return Reference(mask, m + 1, text, t + 1);
  if (mask[m] == '[') {
    size_t next = 0;
    return SetMatches(mask, m, text[t], next) && Reference(mask, next, text, t + 1);
  }
  return Fold(mask[m]) == Fold(text[t]) && Reference(mask, m + 1, text, t + 1);
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::TParts parts(fuzzing::AsText(data, size));
  const std::string_view mask = parts.Next();
  std::optional<web::TMask> compiled;
  try {
    compiled.emplace(mask);
  } catch (const hosting::EWebError& error) {
    FUZZ_CHECK(std::string_view(error.what()).find("is an invalid mask at (") !=
               std::string_view::npos);
    return 0;
  }
  FUZZ_CHECK(compiled->Text() == mask);
  while (!parts.Empty()) {
    const std::string_view text = parts.Next();
    const bool matches = compiled->Matches(text);
    FUZZ_CHECK(matches == web::MatchesMask(text, mask));
    if (IsAscii(mask) && IsAscii(text) && text.size() <= 24 && mask.size() <= 24)
      FUZZ_CHECK(matches == Reference(mask, 0, text, 0));
  }
  return 0;
}

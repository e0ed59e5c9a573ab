#include "web/Mask.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "hosting/HttpText.h"
#include "hosting/HttpTypes.h"

namespace web {

namespace {

constexpr int MaxWildcards = 30;

// Stray bytes 0x80 to 0xFF become 0xDC80 to 0xDCFF. These lie among the surrogates, which NextChar
// refuses as decoded characters, so the two can never collide.
constexpr char32_t StrayByteBase = 0xDC00;

// Decodes the character at pos; sets length to the bytes it takes. Invalid UTF-8
// bytes become code points of their own that no valid character uses, so a stray
// byte matches only the same stray byte.
char32_t NextChar(std::string_view text, size_t pos, size_t& length) {
  // The caller must keep pos below the text's size. Whenever a sequence is refused, length stays
  // 1, so the bytes after the lead are decoded on their own.
  const auto lead = static_cast<unsigned char>(text[pos]);
  length = 1;
  if (lead < 0x80)
    return lead;
  int extra = 0;
  char32_t cp = 0;
  // The leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 lie beyond the
  // last code point, so they count as stray.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    return StrayByteBase + lead;
  }
  if (pos + extra >= text.size())
    return StrayByteBase + lead;
  for (int k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xC0) != 0x80)
      return StrayByteBase + lead;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The bytes E0 80 AF would decode to 0x2F, a "/" in disguise; the check turns them into stray
  // bytes. Two-byte forms need no check, because the lead 0xC2 already starts at 0x80.
  const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return StrayByteBase + lead;
  length = static_cast<size_t>(extra) + 1;
  return cp;
}

std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> result;
  size_t length = 0;
  for (size_t i = 0; i < text.size(); i += length)
    result.push_back(NextChar(text, i, length));
  return result;
}

char32_t FoldCase(char32_t c) {
  return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
}

char32_t OtherCase(char32_t c) {
  if (c >= U'a' && c <= U'z')
    return c - (U'a' - U'A');
  if (c >= U'A' && c <= U'Z')
    return c + (U'a' - U'A');
  return c;
}

[[noreturn]] void RaiseInvalid(std::string_view mask, size_t position) {
  const std::string text(mask);
  // The first call only measures. The second writes its closing zero over the string's own
  // terminator, hence the size plus one. The position counts decoded characters, not bytes.
  const int size = std::snprintf(nullptr, 0, "'%s' is an invalid mask at (%d)", text.c_str(),
                                 static_cast<int>(position));
  std::string message(static_cast<size_t>(size), '\0');
  std::snprintf(message.data(), message.size() + 1, "'%s' is an invalid mask at (%d)", text.c_str(),
                static_cast<int>(position));
  throw hosting::EWebError(message);
}

} // namespace

struct TMask::TCompiled {
  enum class TKind { Literal, AnyChar, Set, Star };
  struct TRange {
    char32_t First, Last;
  };
  struct TToken {
    TKind Kind;
    char32_t Char = 0; // Literal, folded
    bool Negated = false;
    size_t RangeBegin = 0, RangeEnd = 0; // Set: slice of Ranges
  };
  std::vector<TToken> Tokens;
  std::vector<TRange> Ranges;
  // The ASCII literals the mask starts with, folded: they must start the text, byte for
  // byte, which most masks decide there (an action's path, a dispatcher's prefix).
  std::string Prefix;

  bool InSet(const TToken& token, char32_t c) const {
    // Ranges are stored as written, so both cases of the character are tried: "[A-Z]" accepts "q"
    // through "Q". Negation applies after both tries, so "[!a]" refuses "A" as well.
    const char32_t other = OtherCase(c);
    bool found = false;
    for (size_t r = token.RangeBegin; r < token.RangeEnd && !found; ++r) {
      const TRange& range = Ranges[r];
      found =
          (c >= range.First && c <= range.Last) || (other >= range.First && other <= range.Last);
    }
    return found != token.Negated;
  }

  bool MatchesOne(const TToken& token, char32_t c) const {
    switch (token.Kind) {
    case TKind::Literal:
      return FoldCase(c) == token.Char;
    case TKind::AnyChar:
      return true;
    case TKind::Set:
      return InSet(token, c);
    // Matches handles a star before it calls here, so this answer only completes the switch.
    case TKind::Star:
      break;
    }
    return false;
  }

  // Every token but "*" takes exactly one character, so the leftmost fit of each
  // run between stars is the right one: keeping only the last star to fall back to
  // bounds the work by pattern length times text length, whatever the input.
  bool Matches(std::string_view text) const {
    if (text.size() < Prefix.size())
      return false;
    for (size_t i = 0; i < Prefix.size(); ++i)
      if (hosting::AsciiLower(text[i]) != Prefix[i])
        return false;
    if (Prefix.size() == Tokens.size())
      return text.size() == Prefix.size();
    size_t t = Prefix.size(), p = Prefix.size(), length = 0;
    size_t starToken = SIZE_MAX, starText = 0;
    while (t < text.size()) {
      if (p < Tokens.size() && Tokens[p].Kind == TKind::Star) {
        // A star that ends the mask takes whatever text is left.
        if (p + 1 == Tokens.size())
          return true;
        starToken = p++;
        starText = t;
      } else if (p < Tokens.size() && MatchesOne(Tokens[p], NextChar(text, t, length))) {
        ++p;
        t += length;
      } else if (starToken != SIZE_MAX) {
        NextChar(text, starText, length);
        starText += length;
        p = starToken + 1;
        t = starText;
      } else {
        return false;
      }
    }
    while (p < Tokens.size() && Tokens[p].Kind == TKind::Star)
      ++p;
    return p == Tokens.size();
  }
};

TMask::TMask(std::string_view mask) : FText(mask), FCompiled(std::make_unique<TCompiled>()) {
  const std::vector<char32_t> chars = DecodeUtf8(mask);
  auto& tokens = FCompiled->Tokens;
  auto& ranges = FCompiled->Ranges;
  int stars = 0;
  size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'*') {
      if (++stars > MaxWildcards)
        RaiseInvalid(mask, i + 1);
      tokens.push_back({TCompiled::TKind::Star});
      // A run of "*" is one wildcard, and "?" right after one adds nothing.
      while (i < chars.size() && (chars[i] == U'*' || chars[i] == U'?'))
        ++i;
      continue;
    }
    if (c == U'?') {
      tokens.push_back({TCompiled::TKind::AnyChar});
      ++i;
      continue;
    }
    if (c != U'[') {
      tokens.push_back({TCompiled::TKind::Literal, FoldCase(c)});
      ++i;
      continue;
    }
    const size_t open = i++;
    TCompiled::TToken set{TCompiled::TKind::Set};
    set.RangeBegin = ranges.size();
    if (i < chars.size() && chars[i] == U'!') {
      set.Negated = true;
      ++i;
    }
    bool empty = true;
    bool closed = false;
    while (i < chars.size()) {
      const char32_t first = chars[i];
      if (first == U']') {
        if (empty)
          RaiseInvalid(mask, i + 1);
        closed = true;
        ++i;
        break;
      }
      if (first == U'-')
        RaiseInvalid(mask, i + 1);
      empty = false;
      if (i + 1 < chars.size() && chars[i + 1] == U'-') {
        // The range's end is whatever follows the "-", even a "]".
        if (i + 2 >= chars.size())
          break;
        const char32_t last = chars[i + 2];
        if (last >= first)
          ranges.push_back({first, last});
        i += 3;
        continue;
      }
      ranges.push_back({first, first});
      ++i;
    }
    if (!closed)
      RaiseInvalid(mask, open + 1);
    set.RangeEnd = ranges.size();
    tokens.push_back(set);
  }
  for (const TCompiled::TToken& token : tokens) {
    if (token.Kind != TCompiled::TKind::Literal || token.Char >= 0x80)
      break;
    FCompiled->Prefix += static_cast<char>(token.Char);
  }
}

// These are defined here because the unique_ptr needs the complete TCompiled, which the header
// only declares.
TMask::~TMask() = default;
TMask::TMask(TMask&&) noexcept = default;
TMask& TMask::operator=(TMask&&) noexcept = default;

// A mask that has been moved from holds no compiled form and must not be matched until it is
// assigned again.
bool TMask::Matches(std::string_view text) const {
  return FCompiled->Matches(text);
}

bool MatchesMask(std::string_view text, std::string_view mask) {
  return TMask(mask).Matches(text);
}

} // namespace web

/*
 * Turns typed text into a signed 32-bit value: blanks, sign and base prefix are consumed in that
 * order, then the digits build up an unsigned magnitude, and the sign is applied last.
 */
#include "runner/IntegerText.h"

namespace runner {

namespace {

int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  // The base decides which digits count: 'a' is 10, which passes for base 16 and becomes -1 for
  // base 10.
  return value < base ? value : -1;
}

} // namespace

std::optional<int32_t> TryStrToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  std::string_view rest = text.substr(i);
  if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
    base = 16;
    rest.remove_prefix(1);
  } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    rest.remove_prefix(2);
  }
  if (rest.empty())
    return std::nullopt;

  // Decimal may reach 2^31 only as a negative number; hexadecimal may use all 32 bits.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  for (char c : rest) {
    int digit = DigitValue(c, base);
    if (digit < 0)
      return std::nullopt;
    // The old magnitude is at most 0xFFFFFFFF, so this step cannot overflow 64 bits.
    magnitude = magnitude * base + digit;
    if (magnitude > limit)
      return std::nullopt;
  }
  auto bits = static_cast<uint32_t>(magnitude);
  // Unsigned negation wraps, so "-2147483648" stays 0x80000000 and "-$FFFFFFFF" becomes 1.
  if (negative)
    bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

int32_t StrToInt(std::string_view text) {
  if (auto value = TryStrToInt(text))
    return *value;
  throw EConvertError("''" + std::string(text) + "'' is not a valid integer value");
}

} // namespace runner

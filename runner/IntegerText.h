#pragma once
// The integer syntax of the port box: optional leading blanks, an optional sign, then
// decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing after
// the digits; the value must fit in 32 bits.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace runner {

class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Pure: the value, or nothing when the text breaks the syntax. Hexadecimal accepts any
// 32-bit pattern ("$FFFFFFFF" is -1); decimal accepts the signed 32-bit range.
std::optional<int32_t> TryStrToInt(std::string_view text);

// Raises EConvertError "''<text>'' is not a valid integer value" on a parse failure.
int32_t StrToInt(std::string_view text);

} // namespace runner

#pragma once
// The configuration file's syntax: TOML with keys at the top level only. What the keys
// mean is the command line's business (OptionTable).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// "FILE:LINE: what is wrong".
class EConfigError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TConfigEntry {
  std::string Key;
  std::vector<std::string> Values; // numbers in decimal; true and false as such
  bool Boolean = false;            // given as true or false
  bool List = false;               // given as an array
  uint32_t Line = 0;
};

// The entries in the order of their lines. path only names the file in errors.
// Raises EConfigError for a syntax error, a section or a value that is not text, a
// whole number, true/false or an array of texts and numbers.
std::vector<TConfigEntry> ParseConfigText(std::string_view text, const std::string& path);

} // namespace runner

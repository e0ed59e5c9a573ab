#pragma once
// Path masks: whole-text patterns with "*", "?", character sets "[a-z]", "[!x]";
// ASCII letters match regardless of case. An invalid mask raises EWebError
// "'%s' is an invalid mask at (%d)" (mask text, 1-based position).

#include <memory>
#include <string>
#include <string_view>

namespace web {

class TMask {
public:
  explicit TMask(std::string_view mask); // compiles; raises on an invalid mask
  ~TMask();
  TMask(TMask&&) noexcept;
  TMask& operator=(TMask&&) noexcept;

  bool Matches(std::string_view text) const;
  const std::string& Text() const { return FText; }

private:
  struct TCompiled;
  std::string FText;
  std::unique_ptr<TCompiled> FCompiled;
};

// One-off match; compiles the mask each time.
bool MatchesMask(std::string_view text, std::string_view mask);

} // namespace web

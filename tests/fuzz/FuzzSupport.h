#pragma once
// Shared pieces of the fuzz targets: a check that stops the run loudly, and a
// cursor that carves the input into parts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Unlike assert, stays on in release builds: a broken property is a finding.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);           \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

namespace fuzzing {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at a separator line, so seeds stay readable: "part\n--\npart".
class TParts {
public:
  explicit TParts(std::string_view input) : FRest(input) {}
  // The next part, or everything left when no separator follows.
  std::string_view Next() {
    static constexpr std::string_view Separator = "\n--\n";
    const size_t at = FRest.find(Separator);
    std::string_view part = FRest.substr(0, at);
    FRest = at == std::string_view::npos ? std::string_view() : FRest.substr(at + Separator.size());
    return part;
  }
  bool Empty() const { return FRest.empty(); }

private:
  std::string_view FRest;
};

// A small deterministic generator, seeded from the input, for choices such as
// where to split the bytes.
class TChoices {
public:
  explicit TChoices(std::string_view input) {
    for (unsigned char c : input)
      FState = (FState ^ c) * 0x100000001B3ull;
  }
  uint64_t Next() {
    FState ^= FState << 13;
    FState ^= FState >> 7;
    FState ^= FState << 17;
    return FState;
  }
  size_t Below(size_t limit) { return limit == 0 ? 0 : static_cast<size_t>(Next() % limit); }

private:
  uint64_t FState = 0xCBF29CE484222325ull;
};

bool IsValidUtf8Text(std::string_view text);
bool HasLineBreak(std::string_view text);

} // namespace fuzzing

/*
 * Does checked arithmetic for remote callers and declares which methods they may call. Input that
 * cannot give a true answer raises a standard exception instead of returning a wrapped, infinite
 * or partial result. Stats passes its items through NumberValue and its mean through NumberText,
 * and nothing is kept between calls.
 */
#include "Calculator.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace calculator {

namespace {

// Shortest text that reads back as the same double.
std::string NumberText(double value) {
  char buffer[32];
  // to_chars writes no terminating zero, so the end pointer sets the length. The longest double
  // takes 24 characters, which fits the 32.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

double NumberValue(const server::TJSONValue& item, size_t index) {
  if (item.Kind() != server::TJSONKind::Number)
    throw std::invalid_argument("Stats: item " + std::to_string(index) + " is not a number");
  const std::string& text = static_cast<const server::TJSONNumber&>(item).Text();
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be read and the value be finite: 1e999 is valid JSON but fails here.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    throw std::out_of_range("Stats: item " + std::to_string(index) + " is out of range");
  return value;
}

} // namespace

// [add]
int32_t TCalculator::Add(int32_t a, int32_t b) {
  int32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    throw std::overflow_error("Add: " + std::to_string(a) + " + " + std::to_string(b) +
                              " is outside the 32-bit range");
  return sum;
}
// [/add]

// [divide]
double TCalculator::Divide(double a, double b) {
  if (b == 0)
    throw std::domain_error("Divide: division by zero");
  const double quotient = a / b;
  // Catches 1e308 / 0.1, which becomes infinity, and NaN operands, which pass the zero test above.
  if (!std::isfinite(quotient))
    throw std::overflow_error("Divide: the quotient is outside the range of a double");
  return quotient;
}
// [/divide]

// [stats]
std::unique_ptr<server::TJSONObject> TCalculator::Stats(const server::TJSONArray* values) {
  if (!values || values->Count() == 0)
    throw std::invalid_argument("Stats: give at least one number");
  const double count = static_cast<double>(values->Count());
  double sum = 0;
  for (size_t i = 0; i < values->Count(); ++i)
    sum += NumberValue(values->Get(i), i);
  double mean = sum / count;
  if (!std::isfinite(mean)) {
    // The sum overflowed; the mean of finite numbers never does.
    mean = 0;
    // Dividing before adding keeps the running total in range: for two items of 1e308 the sum is
    // infinite, but 5e307 + 5e307 gives 1e308.
    for (size_t i = 0; i < values->Count(); ++i)
      mean += NumberValue(values->Get(i), i) / count;
  }

  auto result = std::make_unique<server::TJSONObject>();
  result->AddPair("count",
                  std::make_unique<server::TJSONNumber>(static_cast<int64_t>(values->Count())));
  result->AddPair("mean", std::make_unique<server::TJSONNumber>(NumberText(mean)));
  return result;
}
// [/stats]

// [greet]
std::string TCalculator::Greet(std::string name) {
  return "Hello, " + name + "!";
}
// [/greet]

// [declare]
const server::TServerClass& TCalculator::ServerClass() {
  using T = TCalculator;
  // Built once, on the first call. The schema allows no other properties, so a pair added in Stats
  // must be added here too.
  static const server::TServerClass Class =
      server::DeclareServerClass<T>("TCalculator", "Calculator")
          .Method<&T::Add>("Add", "a", "b")
          .Method<&T::Divide>("Divide", "a", "b")
          .Method<&T::Stats>("Stats", "values")
          .ResultSchema("CalculatorStats", R"({
            "type": "object",
            "required": ["count", "mean"],
            "properties": {"count": {"type": "integer"}, "mean": {"type": "number"}},
            "additionalProperties": false
          })")
          .Method<&T::Greet>("Greet", "name");
  return Class;
}
// [/declare]

} // namespace calculator

#pragma once
// TCalculator: the example's server class. Instances keep no state, so any number may
// run at once.

#include <cstdint>
#include <memory>
#include <string>

#include "hosting/Component.h"
#include "server/Json.h"
#include "server/ServerClass.h"

namespace calculator {

// [class]
class TCalculator : public hosting::TComponent {
public:
  // a + b; a sum outside the 32-bit range is an error, never a wrapped number.
  int32_t Add(int32_t a, int32_t b);
  // a / b; dividing by zero, or a quotient beyond a double, is an error.
  double Divide(double a, double b);
  // {"count": n, "mean": m} of an array of numbers; anything else in it is an error.
  std::unique_ptr<server::TJSONObject> Stats(const server::TJSONArray* values);
  // "Hello, " + name + "!", in UTF-8 like every std::string of a server method.
  std::string Greet(std::string name);

  static const server::TServerClass& ServerClass();
};
// [/class]

} // namespace calculator

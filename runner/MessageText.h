#pragma once
// The rule that error messages follow wherever the program shows them.

#include <string>

namespace runner {

// The message with "." appended when its last character's code is above that of "."
// (so "abc" gets one and "abc." or "abc)" do not).
std::string WithFullStop(std::string message);

} // namespace runner

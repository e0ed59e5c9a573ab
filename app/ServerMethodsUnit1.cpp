/*
 * Implements two string methods and the description that publishes them by name. ServerClass
 * builds that description on its first call and returns the same static object from then on, so
 * callers may keep its address.
 */
#include "app/ServerMethodsUnit1.h"

namespace server {

namespace {
bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
} // namespace

std::u16string TServerMethods1::EchoString(std::u16string Value) {
  return Value;
}

std::u16string TServerMethods1::ReverseString(std::u16string Value) {
  std::u16string reversed(Value.size(), u'\0');
  size_t out = Value.size();
  // Reads forward while out moves down from the end: for "a", a surrogate pair and "b" (4 units),
  // "a" lands at 3, the pair at 1 and "b" at 0. A surrogate without its partner moves as a single
  // unit.
  for (size_t i = 0; i < Value.size();) {
    const size_t length =
        IsHighSurrogate(Value[i]) && i + 1 < Value.size() && IsLowSurrogate(Value[i + 1]) ? 2 : 1;
    out -= length;
    Value.copy(reversed.data() + out, length, i);
    i += length;
  }
  return reversed;
}

const TServerClass& TServerMethods1::ServerClass() {
  using T = TServerMethods1;
  static const TServerClass Class = DeclareServerClass<T>("TServerMethods1", "ServerMethodsUnit1")
                                        .Method<&T::EchoString>("EchoString", "Value")
                                        .Method<&T::ReverseString>("ReverseString", "Value");
  return Class;
}

} // namespace server

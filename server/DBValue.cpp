#include "server/DBValue.h"

#include "server/BinaryStream.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "server/BinaryStream.h"
#include "server/DBTypes.h"
#include "server/UnicodeText.h"

namespace server {

void TDBValue::SetObject(std::unique_ptr<TObject> value) {
  // A stored null pointer would make IsNull answer false while Object returns nullptr, so null is
  // kept as the empty alternative instead.
  if (value)
    FData = std::move(value);
  else
    Clear();
}

bool TDBValue::IsNonFinite() const {
  if (const auto* number = Double())
    return !std::isfinite(*number);
  if (const auto* number = Single())
    return !std::isfinite(*number);
  return false;
}

const TObject* TDBValue::Object() const {
  const auto* object = std::get_if<std::unique_ptr<TObject>>(&FData);
  return object ? object->get() : nullptr;
}

std::unique_ptr<TObject> TDBValue::TakeObject() {
  auto* object = std::get_if<std::unique_ptr<TObject>>(&FData);
  if (!object)
    return nullptr;
  std::unique_ptr<TObject> result = std::move(*object);
  // After the move the variant would still hold a pointer, now null, and IsNull would stay false;
  // clearing makes the value properly null.
  Clear();
  return result;
}

namespace {

std::string_view TrimBlanks(std::string_view text) {
  // Everything up to and including the space counts as blank, so tabs, line ends and control
  // characters go too. The cast matters where char is signed: UTF-8 bytes above 0x7F would be
  // negative and would be trimmed as well.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
    text.remove_suffix(1);
  return text;
}

bool ReadDouble(std::string_view text, double& value) {
  text = TrimBlanks(text);
  // from_chars accepts a leading minus but not a leading plus.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the error code refuses "1e400" as out of range, and the end test
  // refuses trailing text as in "12abc".
  return error == std::errc() && end == text.data() + text.size();
}

// Fixed notation while the value is at least 1E-5 and has at most 15 digits before
// the point; scientific notation ("1.5E20", "1E-7") otherwise.
std::string FormatGeneral15(double value) {
  // Catches negative zero as well, which would otherwise come out as "-0".
  if (value == 0)
    return "0";
  if (std::isnan(value))
    return "NAN";
  if (std::isinf(value))
    return value > 0 ? "INF" : "-INF";
  char buffer[64];
  // One digit before the point and 14 after it make 15 significant digits. Rounding happens here,
  // before the notation is chosen: 0.1 + 0.2 becomes 3.00000000000000e-01 and ends as "0.3", while
  // 999999999999999.9 becomes 1.00000000000000e+15 and ends as "1E15".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  const std::string_view text(buffer, result.ptr - buffer); // "-d.ddddddddddddddde+XX"
  const size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  for (const char c : text.substr(0, e))
    if (c >= '0' && c <= '9')
      digits += c;
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exponent >= -5 && exponent < 15) {
    if (exponent < 0) {
      // 0.00012 has the digits "12" and exponent -4, so three zeros go between the point and the
      // digits.
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
      const size_t integerDigits = static_cast<size_t>(exponent) + 1;
      // 1500 has the digits "15" and exponent 3, hence four integer digits and two zeros of
      // padding. 1.5 has the same digits with exponent 0, so it takes the other branch and is
      // split after the first digit.
      if (digits.size() <= integerDigits) {
        out += digits + std::string(integerDigits - digits.size(), '0');
      } else {
        out += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1)
    out += "." + digits.substr(1);
  return out + "E" + std::to_string(exponent);
}

// The shortest text that reads back as the same value, as JSON writes numbers.
template <class F> std::string ShortestText(F value) {
  // F must be the type the value was stored in: a float 0.1 gives "0.1", but widened to double
  // first it would give "0.10000000149011612".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Callers go on after a failed check as if it had passed; AssignWhole, for one, would use a number
// that was never read. This function must therefore always throw.
[[noreturn]] void CannotConvert(const TJSONValue& value, std::string_view typeName) {
  throw EDSServerError("Cannot convert JSON value " + value.ToJSON() + " input into " +
                       std::string(typeName));
}

// How a parameter is stored, which is coarser than its declared type: the signed widths share
// Signed and differ only in range. Integer stands apart because it has conversion rules of its
// own, such as true becoming -1.
enum class TCarrier { String, Integer, Boolean, Object, Signed, Unsigned, Double, Single, None };

// Both bounds are inclusive. Max is unsigned so that it can also hold the largest uint64_t;
// carriers without a range leave both at zero.
struct TCarrierOf {
  TCarrier Carrier = TCarrier::None;
  int64_t Min = 0;   // Signed
  uint64_t Max = 0;  // Signed and Unsigned
};

template <class T> TCarrierOf IntegerCarrier() {
  // int8_t gives -128 and 127, uint16_t gives 0 and 65535.
  if constexpr (std::is_signed_v<T>)
    return {TCarrier::Signed, std::numeric_limits<T>::min(),
            static_cast<uint64_t>(std::numeric_limits<T>::max())};
  else
    return {TCarrier::Unsigned, 0, std::numeric_limits<T>::max()};
}

TCarrierOf CarrierOf(const TTypeInfo& type) {
  // Classes are sorted out first; the names below are those of simple types, compared in upper
  // case so that spelling in the declaration does not matter. A name that is not listed ends as
  // None, which AssignJSON refuses for any argument, null included.
  if (type.IsClass())
    return {TCarrier::Object};
  const std::string name = UpperCase(ReportedTypeName(type.Name));
  if (name == "STRING" || name == "WIDESTRING")
    return {TCarrier::String};
  if (name == "INTEGER")
    return {TCarrier::Integer};
  if (name == "BOOLEAN")
    return {TCarrier::Boolean};
  if (name == "SHORTINT")
    return IntegerCarrier<int8_t>();
  if (name == "SMALLINT")
    return IntegerCarrier<int16_t>();
  if (name == "INT64")
    return IntegerCarrier<int64_t>();
  if (name == "BYTE")
    return IntegerCarrier<uint8_t>();
  if (name == "WORD")
    return IntegerCarrier<uint16_t>();
  if (name == "LONGWORD")
    return IntegerCarrier<uint32_t>();
  if (name == "UINT64")
    return IntegerCarrier<uint64_t>();
  if (name == "DOUBLE")
    return {TCarrier::Double};
  if (name == "SINGLE")
    return {TCarrier::Single};
  return {TCarrier::None};
}

// A decimal number as path segments and JSON write it (optional sign, digits with an
// optional fraction, optional exponent; blanks around it), kept exact.
struct TDecimal {
  bool Negative = false;
  std::string Digits;   // integer and fraction digits, leading zeros dropped
  int64_t Exponent = 0; // the value is Digits * 10^Exponent
};

// Appends to number, so the caller must pass a fresh one. "12.50e1" is read as the digits "1250"
// with exponent -2 from the fraction and +1 from the exponent part, giving 1250 * 10^-1, which is
// 125.
bool ReadDecimal(std::string_view text, TDecimal& number) {
  text = TrimBlanks(text);
  size_t i = 0;
  auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    number.Negative = text[i++] == '-';
  size_t count = 0;
  for (; digit(i); ++i, ++count)
    number.Digits += text[i];
  if (i < text.size() && text[i] == '.')
    for (++i; digit(i); ++i, ++count) {
      number.Digits += text[i];
      --number.Exponent;
    }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." alone does not.
  if (count == 0)
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      negative = text[i++] == '-';
    if (!digit(i))
      return false;
    int64_t exponent = 0;
    // Saturates far beyond any width, so a huge exponent stays out of range.
    for (; digit(i); ++i)
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    number.Exponent += negative ? -exponent : exponent;
  }
  if (i != text.size())
    return false;
  // Zero, however it is written, ends with empty Digits. WholeMagnitude relies on this and tests
  // for it before it looks at the last digit.
  const size_t first = number.Digits.find_first_not_of('0');
  number.Digits.erase(0, first == std::string::npos ? number.Digits.size() : first);
  return true;
}

// The number's magnitude when it is a whole number that fits 64 bits.
bool WholeMagnitude(TDecimal number, uint64_t& magnitude) {
  magnitude = 0;
  if (number.Digits.empty())
    return true;
  // Zeros at the end of a fraction do not make a number fractional: "15.0" arrives as "150" with
  // exponent -1 and becomes "15" with exponent 0. "1.5" has no zero to drop, keeps exponent -1 and
  // is refused below. The first digit is never zero, so the loop cannot empty the string.
  while (number.Exponent < 0 && number.Digits.back() == '0') {
    number.Digits.pop_back();
    ++number.Exponent;
  }
  // The largest uint64_t, 18446744073709551615, has 20 digits. Checking the length first keeps a
  // huge exponent from asking for a huge string of zeros; a 20-digit number that is still too
  // large is refused by from_chars.
  if (number.Exponent < 0 || number.Exponent > 20 ||
      static_cast<size_t>(number.Exponent) + number.Digits.size() > 20)
    return false;
  number.Digits.append(static_cast<size_t>(number.Exponent), '0');
  const char* end = number.Digits.data() + number.Digits.size();
  const auto [ptr, error] = std::from_chars(number.Digits.data(), end, magnitude);
  return error == std::errc() && ptr == end;
}

// The text of a JSON number or of a string holding one, or nullptr for other values.
const std::string* NumberText(const TJSONValue& value, std::string& holder) {
  if (value.Kind() == TJSONKind::Number)
    return &static_cast<const TJSONNumber&>(value).Text();
  if (value.Kind() == TJSONKind::String) {
    holder = static_cast<const TJSONString&>(value).Utf8();
    return &holder;
  }
  return nullptr;
}

void AssignWhole(TDBValue& target, const TTypeInfo& type, const TCarrierOf& carrier,
                 const TJSONValue& value) {
  if (value.IsNull()) {
    target.Clear();
    return;
  }
  std::string holder;
  const std::string* text = NumberText(value, holder);
  TDecimal number;
  uint64_t magnitude = 0;
  if (!text || !ReadDecimal(*text, number) || !WholeMagnitude(number, magnitude))
    CannotConvert(value, ReportedTypeName(type.Name));
  if (carrier.Carrier == TCarrier::Unsigned) {
    // Minus zero is accepted for an unsigned type; other negative numbers are not.
    if ((number.Negative && magnitude != 0) || magnitude > carrier.Max)
      CannotConvert(value, ReportedTypeName(type.Name));
    target.SetUInt64(magnitude);
    return;
  }
  // The magnitude allowed below zero is one larger than above it: for a minimum of -128 this
  // computes 127 + 1 = 128. Adding one before the negation and again after it avoids negating the
  // smallest int64_t, which would overflow.
  const uint64_t limit = number.Negative ? static_cast<uint64_t>(-(carrier.Min + 1)) + 1 : carrier.Max;
  if (magnitude > limit)
    CannotConvert(value, ReportedTypeName(type.Name));
  // Two's complement negation of the magnitude, without overflow at the minimum.
  target.SetInt64(number.Negative ? static_cast<int64_t>(0 - magnitude)
                                  : static_cast<int64_t>(magnitude));
}

// F is the type of the parameter itself. Reading straight into a float rounds once, while reading
// a double and narrowing it could round twice.
template <class F> bool ReadFloating(const std::string& text, F& result) {
  TDecimal grammar;
  // The decimal is used only to check the grammar and is then dropped; the value is converted from
  // the original text.
  if (!ReadDecimal(text, grammar))
    return false; // also keeps out "nan", "inf" and hexadecimal forms
  std::string_view digits = TrimBlanks(text);
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // Out of range covers overflow and numbers too small to be told from zero.
  return error == std::errc() && ptr == digits.data() + digits.size() && std::isfinite(result);
}

void AssignFloating(TDBValue& target, const TTypeInfo& type, bool single, const TJSONValue& value) {
  if (value.IsNull()) {
    target.Clear();
    return;
  }
  std::string holder;
  const std::string* text = NumberText(value, holder);
  // The range follows the width: 1e39 is refused for a single but accepted for a double.
  if (single) {
    float number = 0;
    if (text && ReadFloating(*text, number)) {
      target.SetSingle(number);
      return;
    }
  } else {
    double number = 0;
    if (text && ReadFloating(*text, number)) {
      target.SetDouble(number);
      return;
    }
  }
  CannotConvert(value, ReportedTypeName(type.Name));
}

// Numbers are rewritten through NumberTextToString, so a long one is rounded to 15 digits:
// 12345678901234567890 becomes "1.23456789012346E19". Booleans turn into the text of the numbers
// AssignInteger gives them. Arrays and objects are refused, with WideString as the type in the
// message whichever string type was declared.
void AssignString(TDBValue& target, const TJSONValue& value) {
  switch (value.Kind()) {
  case TJSONKind::String:
    target.SetString(static_cast<const TJSONString&>(value).Value());
    return;
  case TJSONKind::Number:
    target.SetString(
        Utf8ToUtf16(NumberTextToString(static_cast<const TJSONNumber&>(value).Text())));
    return;
  case TJSONKind::True:
    target.SetString(u"-1");
    return;
  case TJSONKind::False:
    target.SetString(u"0");
    return;
  case TJSONKind::Null:
    target.Clear();
    return;
  default:
    CannotConvert(value, "WideString");
  }
}

void AssignInteger(TDBValue& target, const TJSONValue& value) {
  std::string text;
  switch (value.Kind()) {
  case TJSONKind::Null:
    target.Clear();
    return;
  case TJSONKind::True:
    target.SetInteger(-1);
    return;
  case TJSONKind::False:
    target.SetInteger(0);
    return;
  case TJSONKind::Number:
    text = static_cast<const TJSONNumber&>(value).Text();
    break;
  case TJSONKind::String:
    text = static_cast<const TJSONString&>(value).Utf8();
    break;
  default:
    CannotConvert(value, "Integer");
  }
  // A double holds each 32-bit integer exactly, so nothing is lost on the way, and "5.0" or "1e3"
  // pass as 5 and 1000. NaN fails the comparison with its truncated self and infinity fails the
  // range test, so the cast below always gets a value that fits.
  double number = 0;
  if (!ReadDouble(text, number) || number != std::trunc(number) || number < INT32_MIN ||
      number > INT32_MAX)
    CannotConvert(value, "Integer");
  target.SetInteger(static_cast<int32_t>(number));
}

void AssignBoolean(TDBValue& target, const TJSONValue& value) {
  switch (value.Kind()) {
  case TJSONKind::Null:
    target.Clear();
    return;
  case TJSONKind::True:
    target.SetBoolean(true);
    return;
  case TJSONKind::False:
    target.SetBoolean(false);
    return;
  case TJSONKind::Number: {
    double number = 0;
    if (ReadDouble(static_cast<const TJSONNumber&>(value).Text(), number)) {
      target.SetBoolean(number != 0);
      return;
    }
    break;
  }
  case TJSONKind::String: {
    // Case does not matter, but the word must match exactly: " true " with blanks is refused, and
    // so is the string "1", although the JSON number 1 is accepted as true.
    const std::string text = UpperCase(static_cast<const TJSONString&>(value).Utf8());
    if (text == "TRUE" || text == "FALSE") {
      target.SetBoolean(text == "TRUE");
      return;
    }
    break;
  }
  default:
    break;
  }
  CannotConvert(value, "Boolean");
}

bool JSONKindFits(const TTypeInfo& type, TJSONKind kind) {
  static const std::pair<std::string_view, TJSONKind> Kinds[] = {
      {"TJSONObject", TJSONKind::Object}, {"TJSONArray", TJSONKind::Array},
      {"TJSONString", TJSONKind::String}, {"TJSONNumber", TJSONKind::Number},
      {"TJSONTrue", TJSONKind::True},     {"TJSONFalse", TJSONKind::False},
      {"TJSONNull", TJSONKind::Null},
  };
  // The first matching name decides. A type that matches none of them takes any kind of JSON
  // value.
  for (const auto& [name, required] : Kinds)
    if (type.DerivesFrom(name))
      return kind == required;
  return true;
}

void AssignObject(TDBValue& target, const TTypeInfo& type, const TJSONValue& value) {
  if (type.DerivesFrom("TJSONValue")) {
    if (JSONKindFits(type, value.Kind())) {
      target.SetObject(value.Clone());
      return;
    }
    if (value.IsNull()) {
      target.Clear();
      return;
    }
    CannotConvert(value, type.Name);
  }
  if (value.IsNull()) {
    target.Clear();
    return;
  }
  if (type.DerivesFrom("TDBReader")) {
    if (auto reader = TDBReader::FromJSON(value)) {
      target.SetObject(std::move(reader));
      return;
    }
    CannotConvert(value, type.Name);
  }
  // Bytes in JSON: an array of numbers 0-255, or a string standing for its UTF-8 bytes.
  if (type.DerivesFrom("TStream")) {
    if (value.Kind() == TJSONKind::String) {
      target.SetObject(TStream::FromBytes(static_cast<const TJSONString&>(value).Utf8()));
      return;
    }
    if (value.Kind() == TJSONKind::Array) {
      const auto& items = static_cast<const TJSONArray&>(value);
      std::string bytes;
      bytes.reserve(items.Count());
      for (size_t i = 0; i < items.Count(); ++i) {
        const TJSONValue& item = items.Get(i);
        const std::string* text = item.Kind() == TJSONKind::Number
                                      ? &static_cast<const TJSONNumber&>(item).Text()
                                      : nullptr;
        int byte = -1;
        if (text && !text->empty() && text->size() <= 3 &&
            text->find_first_not_of("0123456789") == std::string::npos)
          byte = std::stoi(*text);
        if (byte < 0 || byte > 255)
          CannotConvert(value, type.Name);
        bytes += static_cast<char>(byte);
      }
      target.SetObject(TStream::FromBytes(std::move(bytes)));
      return;
    }
    CannotConvert(value, type.Name);
  }
  // Any other object arrives in its JSON form.
  if (type.Name == "TObject") {
    target.SetObject(value.Clone());
    return;
  }
  CannotConvert(value, type.Name);
}

} // namespace

void AssignJSON(TDBValue& target, const TTypeInfo& type, const TJSONValue* value) {
  // Stands in for an absent argument, so that the Assign functions see one form of null. It lives
  // only for this call, so they must copy what they keep.
  const TJSONNull null;
  const TJSONValue& argument = value ? *value : null;
  const TCarrierOf carrier = CarrierOf(type);
  switch (carrier.Carrier) {
  case TCarrier::String:
    AssignString(target, argument);
    return;
  case TCarrier::Integer:
    AssignInteger(target, argument);
    return;
  case TCarrier::Boolean:
    AssignBoolean(target, argument);
    return;
  case TCarrier::Object:
    AssignObject(target, type, argument);
    return;
  case TCarrier::Signed:
  case TCarrier::Unsigned:
    AssignWhole(target, type, carrier, argument);
    return;
  case TCarrier::Double:
  case TCarrier::Single:
    AssignFloating(target, type, carrier.Carrier == TCarrier::Single, argument);
    return;
  case TCarrier::None:
    break;
  }
  CannotConvert(argument, ReportedTypeName(type.Name));
}

std::unique_ptr<TJSONValue> StreamToJSON(const TStream& stream) {
  auto array = std::make_unique<TJSONArray>();
  for (unsigned char byte : stream.ReadAll())
    array->Add(std::make_unique<TJSONNumber>(int64_t{byte}));
  return array;
}

std::unique_ptr<TJSONValue> ToJSONValue(const TDBValue& value) {
  if (const auto* text = value.String())
    return std::make_unique<TJSONString>(*text);
  if (const auto* number = value.Integer())
    return std::make_unique<TJSONNumber>(int64_t{*number});
  if (const auto* number = value.Int64())
    return std::make_unique<TJSONNumber>(*number);
  if (const auto* number = value.UInt64())
    return std::make_unique<TJSONNumber>(std::to_string(*number));
  if (value.IsNonFinite())
    return std::make_unique<TJSONNull>();
  if (const auto* number = value.Double())
    return std::make_unique<TJSONNumber>(ShortestText(*number));
  if (const auto* number = value.Single())
    return std::make_unique<TJSONNumber>(ShortestText(*number));
  if (const auto* flag = value.Boolean()) {
    if (*flag)
      return std::make_unique<TJSONTrue>();
    return std::make_unique<TJSONFalse>();
  }
  if (const TObject* object = value.Object()) {
    if (const auto* json = dynamic_cast<const TJSONValue*>(object))
      return json->Clone();
    if (const auto* reader = dynamic_cast<const TDBReader*>(object))
      return reader->ToJSON();
    if (const auto* stream = dynamic_cast<const TStream*>(object))
      return StreamToJSON(*stream);
  }
  return std::make_unique<TJSONNull>();
}

std::string NumberTextToString(std::string_view text) {
  double value = 0;
  // A number outside the range of double, such as "1e400", also counts as unreadable here and
  // keeps its text.
  if (!ReadDouble(text, value))
    return std::string(text);
  return FormatGeneral15(value);
}

} // namespace server

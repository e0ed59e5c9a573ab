#include "server/DBValue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "server/DBTypes.h"
#include "server/UnicodeText.h"

namespace server {

void TDBValue::SetObject(std::unique_ptr<TObject> value) {
  if (value)
    FData = std::move(value);
  else
    Clear();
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
  Clear();
  return result;
}

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
    text.remove_suffix(1);
  return text;
}

bool ReadDouble(std::string_view text, double& value) {
  text = TrimBlanks(text);
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Fixed notation while the value is at least 1E-5 and has at most 15 digits before
// the point; scientific notation ("1.5E20", "1E-7") otherwise.
std::string FormatGeneral15(double value) {
  if (value == 0)
    return "0";
  if (std::isnan(value))
    return "NAN";
  if (std::isinf(value))
    return value > 0 ? "INF" : "-INF";
  char buffer[64];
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
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
      const size_t integerDigits = static_cast<size_t>(exponent) + 1;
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

[[noreturn]] void CannotConvert(const TJSONValue& value, std::string_view typeName) {
  throw EDSServerError("Cannot convert JSON value " + value.ToJSON() + " input into " +
                       std::string(typeName));
}

enum class TCarrier { String, Integer, Boolean, Object, None };

TCarrier CarrierOf(const TTypeInfo& type) {
  if (type.IsClass())
    return TCarrier::Object;
  const std::string name = UpperCase(ReportedTypeName(type.Name));
  if (name == "STRING" || name == "WIDESTRING")
    return TCarrier::String;
  if (name == "INTEGER")
    return TCarrier::Integer;
  if (name == "BOOLEAN")
    return TCarrier::Boolean;
  return TCarrier::None;
}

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
  // Any other object arrives in its JSON form.
  if (type.Name == "TObject") {
    target.SetObject(value.Clone());
    return;
  }
  CannotConvert(value, type.Name);
}

} // namespace

void AssignJSON(TDBValue& target, const TTypeInfo& type, const TJSONValue* value) {
  const TJSONNull null;
  const TJSONValue& argument = value ? *value : null;
  switch (CarrierOf(type)) {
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
  case TCarrier::None:
    break;
  }
  CannotConvert(argument, ReportedTypeName(type.Name));
}

std::unique_ptr<TJSONValue> ToJSONValue(const TDBValue& value) {
  if (const auto* text = value.String())
    return std::make_unique<TJSONString>(*text);
  if (const auto* number = value.Integer())
    return std::make_unique<TJSONNumber>(int64_t{*number});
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
  }
  return std::make_unique<TJSONNull>();
}

std::string NumberTextToString(std::string_view text) {
  double value = 0;
  if (!ReadDouble(text, value))
    return std::string(text);
  return FormatGeneral15(value);
}

} // namespace server

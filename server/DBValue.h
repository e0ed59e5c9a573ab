#pragma once
// TDBValue: the value carrier of one server-method parameter, and the conversions
// between carriers and JSON values.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "hosting/HttpTypes.h"
#include "server/Json.h"
#include "server/Object.h"
#include "server/TypeRules.h"

namespace server {

// Failures of the host and of calls; what() carries the message clients see.
class EDSServerError : public hosting::EWebError {
public:
  using hosting::EWebError::EWebError;
};

// Null, a UTF-16 string, a 32-bit integer, a Boolean or an owned object (a JSON value,
// a table, ...).
class TDBValue {
public:
  using TData =
      std::variant<std::monostate, std::u16string, int32_t, bool, std::unique_ptr<TObject>>;

  bool IsNull() const { return std::holds_alternative<std::monostate>(FData); }
  void Clear() { FData = std::monostate{}; }
  const TData& Data() const { return FData; }

  void SetString(std::u16string value) { FData = std::move(value); }
  void SetInteger(int32_t value) { FData = value; }
  void SetBoolean(bool value) { FData = value; }
  // A null object clears the value.
  void SetObject(std::unique_ptr<TObject> value);

  // nullptr when the value holds something else.
  const std::u16string* String() const { return std::get_if<std::u16string>(&FData); }
  const int32_t* Integer() const { return std::get_if<int32_t>(&FData); }
  const bool* Boolean() const { return std::get_if<bool>(&FData); }
  const TObject* Object() const;
  // Hands the object over, leaving the value null.
  std::unique_ptr<TObject> TakeObject();

private:
  TData FData;
};

// Sets target from a JSON argument for a parameter of the given type. nullptr and
// JSON null leave a string, number or Boolean parameter null. Raises EDSServerError
// "Cannot convert JSON value %s input into %s" when the value does not fit.
void AssignJSON(TDBValue& target, const TTypeInfo& type, const TJSONValue* value);

// The JSON form of a value: null, a string, a number, true or false, a copy of a JSON
// value, a table in its JSON form; other objects as null.
std::unique_ptr<TJSONValue> ToJSONValue(const TDBValue& value);

// A number's text read with "." as decimal separator and written back in general
// format with up to 15 significant digits: "007" gives "7", "1.50" "1.5", "1e3" "1000".
// Blanks around the number and a leading "+" are allowed; text that is no number
// comes back unchanged.
std::string NumberTextToString(std::string_view text);

} // namespace server

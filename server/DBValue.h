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

// A failure a server method raises to choose the reply's status (400, 404, 409, ...);
// the reply is the error envelope with the message. A status outside 400-599 answers 500.
class EDSHTTPError : public EDSServerError {
public:
  EDSHTTPError(int statusCode, const std::string& message)
      : EDSServerError(message), FStatusCode(statusCode) {}
  int StatusCode() const { return FStatusCode; }

private:
  int FStatusCode;
};

// Null, a UTF-16 string, a 32-bit integer, a Boolean, an owned object (a JSON value,
// a table, ...), or a number of the wider types: every signed width travels as int64_t,
// every unsigned one as uint64_t, checked against the parameter's range when bound.
class TDBValue {
public:
  using TData = std::variant<std::monostate, std::u16string, int32_t, bool,
                             std::unique_ptr<TObject>, int64_t, uint64_t, double, float>;

  bool IsNull() const { return std::holds_alternative<std::monostate>(FData); }
  void Clear() { FData = std::monostate{}; }
  const TData& Data() const { return FData; }

  void SetString(std::u16string value) { FData = std::move(value); }
  void SetInteger(int32_t value) { FData = value; }
  void SetBoolean(bool value) { FData = value; }
  void SetInt64(int64_t value) { FData = value; }
  void SetUInt64(uint64_t value) { FData = value; }
  void SetDouble(double value) { FData = value; }
  void SetSingle(float value) { FData = value; }
  // A null object clears the value.
  void SetObject(std::unique_ptr<TObject> value);

  // nullptr when the value holds something else.
  const std::u16string* String() const { return std::get_if<std::u16string>(&FData); }
  const int32_t* Integer() const { return std::get_if<int32_t>(&FData); }
  const bool* Boolean() const { return std::get_if<bool>(&FData); }
  const int64_t* Int64() const { return std::get_if<int64_t>(&FData); }
  const uint64_t* UInt64() const { return std::get_if<uint64_t>(&FData); }
  const double* Double() const { return std::get_if<double>(&FData); }
  const float* Single() const { return std::get_if<float>(&FData); }
  // A double or single that is NaN or infinite: JSON has no text for it.
  bool IsNonFinite() const;
  const TObject* Object() const;
  // Hands the object over, leaving the value null.
  std::unique_ptr<TObject> TakeObject();

private:
  TData FData;
};

// Sets target from a JSON argument for a parameter of the given type. nullptr and
// JSON null leave a string, number or Boolean parameter null. Raises EDSServerError
// "Cannot convert JSON value %s input into %s" when the value does not fit: for the
// number types other than Integer, anything but a number (or a string holding one)
// inside the type's range, and for the integer types also a number with a fraction.
void AssignJSON(TDBValue& target, const TTypeInfo& type, const TJSONValue* value);

// The JSON form of a value: null, a string, a number, true or false, a copy of a JSON
// value, a table in its JSON form; other objects as null. Integers are written exactly,
// doubles and singles in the shortest text that reads back the same value; a non-finite
// one (which the host refuses before a reply is written) as null.
std::unique_ptr<TJSONValue> ToJSONValue(const TDBValue& value);

class TStream;
// A stream's bytes as a JSON array of numbers 0-255, read from its start.
std::unique_ptr<TJSONValue> StreamToJSON(const TStream& stream);

// A number's text read with "." as decimal separator and written back in general
// format with up to 15 significant digits: "007" gives "7", "1.50" "1.5", "1e3" "1000".
// Blanks around the number and a leading "+" are allowed; text that is no number
// comes back unchanged.
std::string NumberTextToString(std::string_view text);

} // namespace server

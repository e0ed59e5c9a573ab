#pragma once
// The JSON value model of server-method arguments and results, its compact writer and
// its parser.
//
// Objects keep their pairs in order, duplicates included; strings are UTF-16 code
// units; a number keeps its text. Values are owned through std::unique_ptr. Freeing,
// copying and writing never recurse, so values of any depth are safe to handle;
// parsed input is limited to MaxJSONDepth levels of nesting.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/HttpTypes.h"
#include "server/Object.h"

namespace server {

// Raised for input that is not one JSON value.
class EJSONError : public hosting::EWebError {
public:
  using hosting::EWebError::EWebError;
};

inline constexpr std::string_view InvalidJSONMessage = "Message content is not a valid JSON value.";
inline constexpr size_t MaxJSONDepth = 512;

enum class TJSONKind { Object, Array, String, Number, True, False, Null };

class TJSONValue : public TObject {
public:
  TJSONKind Kind() const { return FKind; }
  // The kind's name as messages use it: "TJSONObject", "TJSONArray", "TJSONString",
  // "TJSONNumber", "TJSONTrue", "TJSONFalse", "TJSONNull".
  std::string_view ClassName() const;
  bool IsNull() const { return FKind == TJSONKind::Null; }
  // Compact JSON text, pure ASCII.
  std::string ToJSON() const;
  std::unique_ptr<TJSONValue> Clone() const;

protected:
  explicit TJSONValue(TJSONKind kind) : FKind(kind) {}

private:
  TJSONKind FKind;
};

class TJSONString : public TJSONValue {
public:
  explicit TJSONString(std::u16string value = {})
      : TJSONValue(TJSONKind::String), FValue(std::move(value)) {}
  explicit TJSONString(std::string_view utf8);
  const std::u16string& Value() const { return FValue; }
  std::string Utf8() const;

private:
  std::u16string FValue;
};

class TJSONNumber : public TJSONValue {
public:
  // text must be a JSON number.
  explicit TJSONNumber(std::string text) : TJSONValue(TJSONKind::Number), FText(std::move(text)) {}
  explicit TJSONNumber(int64_t value);
  const std::string& Text() const { return FText; }

private:
  std::string FText;
};

class TJSONTrue : public TJSONValue {
public:
  TJSONTrue() : TJSONValue(TJSONKind::True) {}
};

class TJSONFalse : public TJSONValue {
public:
  TJSONFalse() : TJSONValue(TJSONKind::False) {}
};

class TJSONNull : public TJSONValue {
public:
  TJSONNull() : TJSONValue(TJSONKind::Null) {}
};

class TJSONArray : public TJSONValue {
public:
  TJSONArray() : TJSONValue(TJSONKind::Array) {}
  ~TJSONArray() override;
  size_t Count() const { return FItems.size(); }
  const TJSONValue& Get(size_t index) const { return *FItems.at(index); }
  TJSONArray& Add(std::unique_ptr<TJSONValue> value);
  TJSONArray& Add(std::string_view utf8) { return Add(std::make_unique<TJSONString>(utf8)); }
  // Hands the elements over, leaving the array empty.
  std::vector<std::unique_ptr<TJSONValue>> TakeItems() { return std::move(FItems); }

private:
  friend struct TJSONTree;
  std::vector<std::unique_ptr<TJSONValue>> FItems;
};

struct TJSONPair {
  std::u16string Name;
  std::unique_ptr<TJSONValue> Value;
};

class TJSONObject : public TJSONValue {
public:
  TJSONObject() : TJSONValue(TJSONKind::Object) {}
  ~TJSONObject() override;
  size_t Count() const { return FPairs.size(); }
  const TJSONPair& Pair(size_t index) const { return FPairs.at(index); }
  TJSONObject& AddPair(std::u16string name, std::unique_ptr<TJSONValue> value);
  TJSONObject& AddPair(std::string_view utf8Name, std::unique_ptr<TJSONValue> value);
  // Value of the first pair of that name, or nullptr.
  const TJSONValue* Get(std::u16string_view name) const;

private:
  friend struct TJSONTree;
  std::vector<TJSONPair> FPairs;
};

// Parses one JSON value (UTF-8); raises EJSONError with InvalidJSONMessage otherwise.
std::unique_ptr<TJSONValue> ParseJSONValue(std::string_view utf8);
// Same, answering nullptr instead of raising.
std::unique_ptr<TJSONValue> TryParseJSONValue(std::string_view utf8);

// Appends text as a quoted JSON string: '"', '\' and '/' escaped with a backslash,
// \b \t \n \f \r, other units below 0x20 or above 0x7F as \uXXXX (upper-case hex).
void AppendJSONString(std::string& out, std::u16string_view text);
// The same for UTF-8 text.
std::string QuoteJSONString(std::string_view utf8);

} // namespace server

/*
 * Holds the JSON value tree and the two ways across its border: text in through TryParseJSONValue,
 * text out through ToJSON. Incoming text is read by the nlohmann event parser, whose events
 * TModelBuilder turns into nodes; no nlohmann document is ever built. Clone, ToJSON and the
 * container destructors hand their work to TJSONTree, which keeps its place in heap vectors, so
 * deep nesting can't exhaust the call stack. These walks dereference children unchecked and rely
 * on AddPair and Add never storing a null pointer.
 */
#include "server/Json.h"

#include <nlohmann/json.hpp>

#include "server/UnicodeText.h"

namespace server {

// Tree walks without recursion: freeing, copying and writing use explicit stacks.
struct TJSONTree {
  using TItems = std::vector<std::unique_ptr<TJSONValue>>;

  // Takes the children out of value so that destroying it is shallow.
  static void MoveChildren(TJSONValue& value, TItems& into) {
    if (value.Kind() == TJSONKind::Array) {
      auto& items = static_cast<TJSONArray&>(value).FItems;
      for (auto& item : items)
        into.push_back(std::move(item));
      items.clear();
    } else if (value.Kind() == TJSONKind::Object) {
      // The pairs stay behind with null values, so the object's own destructor later passes those
      // nulls to Release, which skips them.
      for (auto& pair : static_cast<TJSONObject&>(value).FPairs)
        into.push_back(std::move(pair.Value));
    }
  }

  // Each popped value gives its children to pending before it dies at the end of the iteration, so
  // its destructor finds nothing left to descend into. For [[1]], the outer destructor passes in
  // the inner array, the inner array adds 1 to pending and is freed empty, then 1 is freed.
  static void Release(TItems pending) {
    while (!pending.empty()) {
      // Ownership must leave the vector first: MoveChildren appends to the same vector and may
      // reallocate it.
      std::unique_ptr<TJSONValue> value = std::move(pending.back());
      pending.pop_back();
      if (value)
        MoveChildren(*value, pending);
    }
  }

  // Containers come back empty, and Clone fills them. Numbers are copied as text, so a clone
  // writes exactly the same digits.
  static std::unique_ptr<TJSONValue> ShallowCopy(const TJSONValue& value) {
    switch (value.Kind()) {
    case TJSONKind::Object:
      return std::make_unique<TJSONObject>();
    case TJSONKind::Array:
      return std::make_unique<TJSONArray>();
    case TJSONKind::String:
      return std::make_unique<TJSONString>(static_cast<const TJSONString&>(value).Value());
    case TJSONKind::Number:
      return std::make_unique<TJSONNumber>(static_cast<const TJSONNumber&>(value).Text());
    case TJSONKind::True:
      return std::make_unique<TJSONTrue>();
    case TJSONKind::False:
      return std::make_unique<TJSONFalse>();
    case TJSONKind::Null:
      break;
    }
    return std::make_unique<TJSONNull>();
  }

  // Each frame pairs a source container with its still empty copy. Children are appended to the
  // copy in source order before their frames are pushed, so taking frames from the back changes
  // the visiting order but not the order of elements.
  static std::unique_ptr<TJSONValue> Clone(const TJSONValue& root) {
    struct TFrame {
      const TJSONValue* Source;
      TJSONValue* Target;
    };
    std::unique_ptr<TJSONValue> result = ShallowCopy(root);
    std::vector<TFrame> stack{{&root, result.get()}};
    while (!stack.empty()) {
      const TFrame frame = stack.back();
      stack.pop_back();
      if (frame.Source->Kind() == TJSONKind::Array) {
        auto& target = static_cast<TJSONArray&>(*frame.Target).FItems;
        for (const auto& item : static_cast<const TJSONArray&>(*frame.Source).FItems) {
          target.push_back(ShallowCopy(*item));
          // The frame points at the heap value, not at the vector slot, so it stays valid when
          // target grows.
          stack.push_back({item.get(), target.back().get()});
        }
      } else if (frame.Source->Kind() == TJSONKind::Object) {
        auto& target = static_cast<TJSONObject&>(*frame.Target).FPairs;
        for (const auto& pair : static_cast<const TJSONObject&>(*frame.Source).FPairs) {
          target.push_back({pair.Name, ShallowCopy(*pair.Value)});
          stack.push_back({pair.Value.get(), target.back().Value.get()});
        }
      }
    }
    return result;
  }

  // A frame remembers a container and the index of its next child. For [1,{"a":2}] the array
  // writes 1, then a comma and the object's opening brace; the object's frame is now on top and
  // runs to its closing brace before the array resumes at index 2 and closes.
  static void Write(const TJSONValue& root, std::string& out) {
    struct TFrame {
      const TJSONValue* Container;
      size_t Next;
    };
    std::vector<TFrame> stack;
    // Writes a scalar whole, or a container's opening bracket.
    const auto open = [&](const TJSONValue& value) {
      switch (value.Kind()) {
      case TJSONKind::Object:
        out += '{';
        stack.push_back({&value, 0});
        break;
      case TJSONKind::Array:
        out += '[';
        stack.push_back({&value, 0});
        break;
      case TJSONKind::String:
        AppendJSONString(out, static_cast<const TJSONString&>(value).Value());
        break;
      case TJSONKind::Number:
        out += static_cast<const TJSONNumber&>(value).Text();
        break;
      case TJSONKind::True:
        out += "true";
        break;
      case TJSONKind::False:
        out += "false";
        break;
      case TJSONKind::Null:
        out += "null";
        break;
      }
    };
    open(root);
    while (!stack.empty()) {
      const TJSONValue* container = stack.back().Container;
      // Advance the index before open is called: open may push a frame and reallocate the stack,
      // which would invalidate any reference to this one.
      const size_t index = stack.back().Next++;
      if (container->Kind() == TJSONKind::Array) {
        const auto& items = static_cast<const TJSONArray*>(container)->FItems;
        // An empty container arrives here on its first pass, giving [] with no comma.
        if (index == items.size()) {
          out += ']';
          stack.pop_back();
          continue;
        }
        if (index > 0)
          out += ',';
        open(*items[index]);
      } else {
        const auto& pairs = static_cast<const TJSONObject*>(container)->FPairs;
        if (index == pairs.size()) {
          out += '}';
          stack.pop_back();
          continue;
        }
        if (index > 0)
          out += ',';
        AppendJSONString(out, pairs[index].Name);
        out += ':';
        open(*pairs[index].Value);
      }
    }
  }
};

std::string_view TJSONValue::ClassName() const {
  switch (FKind) {
  case TJSONKind::Object:
    return "TJSONObject";
  case TJSONKind::Array:
    return "TJSONArray";
  case TJSONKind::String:
    return "TJSONString";
  case TJSONKind::Number:
    return "TJSONNumber";
  case TJSONKind::True:
    return "TJSONTrue";
  case TJSONKind::False:
    return "TJSONFalse";
  case TJSONKind::Null:
    break;
  }
  return "TJSONNull";
}

std::string TJSONValue::ToJSON() const {
  std::string out;
  TJSONTree::Write(*this, out);
  return out;
}

std::unique_ptr<TJSONValue> TJSONValue::Clone() const {
  return TJSONTree::Clone(*this);
}

TJSONString::TJSONString(std::string_view utf8)
    : TJSONValue(TJSONKind::String), FValue(Utf8ToUtf16(utf8)) {}

std::string TJSONString::Utf8() const {
  return Utf16ToUtf8(FValue);
}

TJSONNumber::TJSONNumber(int64_t value)
    : TJSONValue(TJSONKind::Number), FText(std::to_string(value)) {}

// Without this, the vector would destroy nested arrays through nested destructor calls, one level
// of call stack per level of JSON.
TJSONArray::~TJSONArray() {
  TJSONTree::Release(std::move(FItems));
}

TJSONArray& TJSONArray::Add(std::unique_ptr<TJSONValue> value) {
  // A null pointer is stored as a JSON null, which keeps every element safe to dereference.
  FItems.push_back(value ? std::move(value) : std::make_unique<TJSONNull>());
  return *this;
}

TJSONObject::~TJSONObject() {
  TJSONTree::TItems values;
  values.reserve(FPairs.size());
  for (auto& pair : FPairs)
    values.push_back(std::move(pair.Value));
  TJSONTree::Release(std::move(values));
}

TJSONObject& TJSONObject::AddPair(std::u16string name, std::unique_ptr<TJSONValue> value) {
  FPairs.push_back({std::move(name), value ? std::move(value) : std::make_unique<TJSONNull>()});
  return *this;
}

TJSONObject& TJSONObject::AddPair(std::string_view utf8Name, std::unique_ptr<TJSONValue> value) {
  return AddPair(Utf8ToUtf16(utf8Name), std::move(value));
}

// Linear search in insertion order; with duplicate names the later pairs can be reached only
// through Pair.
const TJSONValue* TJSONObject::Get(std::u16string_view name) const {
  for (const auto& pair : FPairs)
    if (pair.Name == name)
      return pair.Value.get();
  return nullptr;
}

namespace {

// Builds the model straight from the parser's events.
class TModelBuilder final : public nlohmann::json::json_sax_t {
public:
  std::unique_ptr<TJSONValue> TakeResult() { return std::move(FRoot); }

  bool null() override { return Append(std::make_unique<TJSONNull>()); }
  bool boolean(bool value) override {
    if (value)
      return Append(std::make_unique<TJSONTrue>());
    return Append(std::make_unique<TJSONFalse>());
  }
  // Negative integers arrive here and the others in number_unsigned; integers that don't fit 64
  // bits are reported as floats and so keep their text.
  bool number_integer(number_integer_t value) override {
    return Append(std::make_unique<TJSONNumber>(std::to_string(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Append(std::make_unique<TJSONNumber>(std::to_string(value)));
  }
  // Floats keep the text as written, so no digit is lost or invented.
  bool number_float(number_float_t, const string_t& text) override {
    return Append(std::make_unique<TJSONNumber>(text));
  }
  bool string(string_t& value) override { return Append(std::make_unique<TJSONString>(value)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(std::make_unique<TJSONObject>()); }
  bool key(string_t& name) override {
    // One key is enough for all levels: Open attaches a nested container under its key before any
    // key inside it can overwrite this field.
    FKey = Utf8ToUtf16(name);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(std::make_unique<TJSONArray>()); }
  bool end_array() override { return Close(); }
  // Returning false makes sax_parse fail, so a syntax error ends as nullptr in TryParseJSONValue
  // rather than as a library exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

private:
  bool Append(std::unique_ptr<TJSONValue> value) {
    // With no container open, the value is the root.
    if (FOpen.empty()) {
      FRoot = std::move(value);
      return true;
    }
    TJSONValue* parent = FOpen.back();
    if (parent->Kind() == TJSONKind::Array)
      static_cast<TJSONArray*>(parent)->Add(std::move(value));
    else
      static_cast<TJSONObject*>(parent)->AddPair(std::move(FKey), std::move(value));
    return true;
  }

  bool Open(std::unique_ptr<TJSONValue> container) {
    // Checked before the container is added, so 512 nested levels are accepted and the 513th stops
    // the parse.
    if (FOpen.size() >= MaxJSONDepth)
      return false;
    // The raw pointer is taken before ownership moves into the tree. Append must run before the
    // push, or the container would be added to itself.
    TJSONValue* raw = container.get();
    Append(std::move(container));
    FOpen.push_back(raw);
    return true;
  }

  bool Close() {
    // The parser reports an end only after its matching start, so the stack isn't empty here.
    FOpen.pop_back();
    return true;
  }

  std::unique_ptr<TJSONValue> FRoot;
  std::vector<TJSONValue*> FOpen;
  std::u16string FKey;
};

} // namespace

std::unique_ptr<TJSONValue> TryParseJSONValue(std::string_view utf8) {
  // The parser takes a NUL byte for the end of input; JSON allows none anywhere.
  if (utf8.find('\0') != std::string_view::npos)
    return nullptr;
  TModelBuilder builder;
  // The true asks for strict parsing, which refuses anything but whitespace after the value, such
  // as "1 2"; the false refuses comments.
  const bool ok = nlohmann::json::sax_parse(utf8.begin(), utf8.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  // A partly built tree is freed along with the builder.
  if (!ok)
    return nullptr;
  return builder.TakeResult();
}

std::unique_ptr<TJSONValue> ParseJSONValue(std::string_view utf8) {
  auto value = TryParseJSONValue(utf8);
  if (!value)
    throw EJSONError(std::string(InvalidJSONMessage));
  return value;
}

void AppendJSONString(std::string& out, std::u16string_view text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  out += '"';
  for (const char16_t unit : text) {
    switch (unit) {
    case u'"':
      out += "\\\"";
      break;
    case u'\\':
      out += "\\\\";
      break;
    case u'/':
      out += "\\/";
      break;
    case u'\b':
      out += "\\b";
      break;
    case u'\t':
      out += "\\t";
      break;
    case u'\n':
      out += "\\n";
      break;
    case u'\f':
      out += "\\f";
      break;
    case u'\r':
      out += "\\r";
      break;
    default:
      if (unit < 0x20 || unit > 0x7F) {
        out += "\\u";
        out += Hex[(unit >> 12) & 0xF];
        out += Hex[(unit >> 8) & 0xF];
        out += Hex[(unit >> 4) & 0xF];
        out += Hex[unit & 0xF];
      } else {
        out += static_cast<char>(unit);
      }
    }
  }
  out += '"';
}

std::string QuoteJSONString(std::string_view utf8) {
  std::string out;
  AppendJSONString(out, Utf8ToUtf16(utf8));
  return out;
}

} // namespace server

#include "proxy/ClientCall.h"

#include <algorithm>

#include "proxy/JavaScriptProxyWriter.h"

namespace proxy {

namespace {

using json = nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so the keys come out as type, format, minimum,
// maximum. A null format leaves that key out.
json Integer(long long minimum, long long maximum, const char* format = nullptr) {
  json schema{{"type", "integer"}};
  if (format)
    schema["format"] = format;
  schema["minimum"] = minimum;
  schema["maximum"] = maximum;
  return schema;
}

json Nullable(const char* type) {
  json schema{{"type", json::array({type, "null"})}};
  // Any items, any members: without them generators type an array as having none and
  // an object as having no members.
  if (std::string_view(type) == "array")
    schema["items"] = json::object();
  else if (std::string_view(type) == "object")
    schema["additionalProperties"] = true;
  return schema;
}

// Folds only A to Z, so the answer does not depend on the C locale. The sizes are compared first
// because std::equal reads as many characters from b as a has.
bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The JSON kind a JSON-valued parameter declares by its class, or none for any value.
const char* JsonKindOf(const std::string& typeName) {
  struct TKind {
    const char* TypeName;
    const char* Kind;
  };
  static constexpr TKind Kinds[] = {{"TJSONObject", "object"}, {"TJSONArray", "array"},
                                    {"TJSONString", "string"}, {"TJSONNumber", "number"},
                                    {"TJSONTrue", "boolean"},  {"TJSONFalse", "boolean"},
                                    {"TJSONNull", "null"}};
  for (const auto& kind : Kinds)
    if (SameTextAscii(typeName, kind.TypeName))
      return kind.Kind;
  return nullptr;
}

} // namespace

// An in/out parameter passes this test and IsOutputParameter, so it lands in both lists of a
// TClientCall.
bool IsInputParameter(const TDSProxyParameter& p) {
  return p.ParameterDirection == server::dcIn || p.ParameterDirection == server::dcInOut;
}

bool IsOutputParameter(const TDSProxyParameter& p) {
  return p.ParameterDirection == server::dcOut || p.ParameterDirection == server::dcInOut ||
         p.ParameterDirection == server::dcReturn;
}

std::string OutputName(const TDSProxyParameter& p) {
  return p.ParameterDirection == server::dcReturn ? std::string("result") : p.ParameterName;
}

TClientCall DescribeClientCall(const std::string& className, const TDSProxyMethod& method) {
  TClientCall call;
  call.Verb = TDSJavaScriptProxyWriter::Verb(className, method);
  call.CallName = TDSJavaScriptProxyWriter::CallName(className, method, call.Verb);
  for (const auto& p : method.Parameters) {
    const bool stream = p.DataType == dbtype::BinaryStream;
    if (IsInputParameter(p)) {
      if (stream && call.StreamInput < 0)
        call.StreamInput = static_cast<int>(call.Inputs.size());
      call.Inputs.push_back(&p);
    }
    if (IsOutputParameter(p)) {
      call.StreamOutput = call.StreamOutput || stream;
      call.Outputs.push_back(&p);
    }
  }
  const bool urlable = std::none_of(call.Inputs.begin(), call.Inputs.end(), [](auto* p) {
    return TDSJavaScriptProxyWriter::IsNonURLType(p->DataType);
  });
  // The executor sends a GET whose values do not fit a path segment as a body instead;
  // a value of a non-URL type never fits, so such a GET always goes that way.
  call.InputsInPath = call.Verb == "DELETE" || (call.Verb == "GET" && urlable);
  call.QuotedBodyForm = call.Verb == "GET" && !call.Inputs.empty();
  return call;
}

json JsonSchemaOf(const TDSProxyParameter& p) {
  namespace t = dbtype;
  switch (p.DataType) {
  case t::ZString:
  case t::WideString:
    return {{"type", "string"}};
  case t::Date:
  case t::Time:
  case t::DateTime:
  case t::TimeStamp:
  case t::TimeStampOffset:
    return {{"type", "string"}, {"description", "Date or time as text"}};
  case t::Bool:
    return {{"type", "boolean"}};
  case t::Int8:
    return Integer(-128, 127);
  case t::UInt8:
    return Integer(0, 255);
  case t::Int16:
    return Integer(-32768, 32767);
  case t::UInt16:
    return Integer(0, 65535);
  case t::Int32:
    return Integer(-2147483648LL, 2147483647LL, "int32");
  case t::UInt32:
    return Integer(0, 4294967295LL);
  case t::Int64:
    return {{"type", "integer"}, {"format", "int64"}};
  case t::UInt64:
    return {{"type", "integer"}, {"minimum", 0}};
  case t::Double:
    return {{"type", "number"}, {"format", "double"}};
  case t::Single:
    return {{"type", "number"}, {"format", "float"}};
  case t::Currency:
  case t::Bcd:
    return {{"type", "number"}};
  case t::Table:
    return {{"anyOf", json::array({{{"$ref", "#/components/schemas/Table"}}, {{"type", "null"}}})}};
  case t::ArrayType:
    return Nullable("array");
  case t::BinaryStream:
    // Its JSON form, in a batch or with ?json=true: the bytes as numbers.
    return {{"type", json::array({"array", "null"})},
            {"items", Integer(0, 255)},
            {"description", "Bytes"}};
  case t::Json:
    if (const char* kind = JsonKindOf(p.TypeName))
      return std::string_view(kind) == "null" ? json{{"type", "null"}} : Nullable(kind);
    return {{"description", "Any JSON value"}};
  default:
    // Streams, byte arrays, variants and the codes no declared type maps to carry no
    // fixed JSON form.
    return {{"description", "Any JSON value"}};
  }
}

std::string TypeScriptTypeOf(const TDSProxyParameter& p, const std::string& tableType) {
  namespace t = dbtype;
  switch (p.DataType) {
  case t::ZString:
  case t::WideString:
  case t::Date:
  case t::Time:
  case t::DateTime:
  case t::TimeStamp:
  case t::TimeStampOffset:
    return "string";
  case t::Bool:
    return "boolean";
  case t::Int8:
  case t::UInt8:
  case t::Int16:
  case t::UInt16:
  case t::Int32:
  case t::UInt32:
  case t::Int64:
  case t::UInt64:
  case t::Double:
  case t::Single:
  case t::Currency:
  case t::Bcd:
    return "number";
  case t::Table:
    return tableType + " | null";
  case t::ArrayType:
    return "unknown[] | null";
  case t::BinaryStream:
    return "Blob";
  case t::Json: {
    const char* kind = JsonKindOf(p.TypeName);
    if (!kind)
      return "unknown";
    const std::string k = kind;
    if (k == "object")
      return "Record<string, unknown> | null";
    if (k == "array")
      return "unknown[] | null";
    if (k == "null")
      return "null";
    return k + " | null";
  }
  default:
    return "unknown";
  }
}

} // namespace proxy

// Every declared number and text type in every direction, as clients reach it: REST
// requests through the web request handler, without sockets, and a few over the wire.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosting/WebRequestHandler.h"
#include "support/BridgeTesting.h"
#include "support/TypedMethods.h"
#include "support/WebTesting.h"

namespace server {
namespace {

using typedtest::TTypedMethods;
using typedtest::TTypedModule;
using webtesting::TReply;

// Sends requests to a handler in the same process. GoogleTest builds a new fixture object for each
// test, so no handler state carries over between tests.
class DeclaredTypes : public ::testing::Test {
protected:
  // Writes the request as raw HTTP text and parses it, so percent-encoded paths arrive as a client
  // would send them. Content-Length is added for POST and PUT even when the body is empty.
  TReply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (method == "POST" || method == "PUT")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    // Declared before the response, which keeps a pointer to it, so the sink is destroyed last.
    webtesting::TRecordingSink sink;
    hosting::TWebRequest request = webtesting::MakeRequest(raw);
    hosting::TWebResponse response(request, &sink);
    FHandler.HandleRequest(request, response);
    return webtesting::ParseReply(sink.Finish(response));
  }
  // Joins status and body into one text, such as 200 {"result":[0]}, so that a single comparison
  // checks both.
  std::string Get(const std::string& path) {
    const TReply reply = Send("GET", "/ds/rest/TTypedMethods/" + path);
    return std::to_string(reply.StatusCode) + " " + reply.Body;
  }

  DeclaredTypes() { FHandler.SetWebModuleClass(hosting::WebModuleClassOf<TTypedModule>()); }

  hosting::TWebRequestHandler FHandler;
};

// One declared type with its values, where Suffix completes the method names Echo, Bump and
// Largest. Inputs are path text and outputs are JSON text, so the spelling is checked along with
// the value.
struct TTypeRow {
  const char* Suffix;
  const char* In;        // path segment for Echo
  const char* EchoBack;  // its result
  const char* VarIn;     // path segment for Bump
  const char* VarOut;    // Bump's value back
  // Comes back through an out parameter, so the request carries no argument.
  const char* LargestOut;
};

// Echo uses a limit of each integer type. Bump adds one to numbers and "!" to text. The Int64 case
// starts at 9007199254740993, which is 2^53 + 1 and has no exact double, so a detour through a
// double would change the answer. For -1e300 the added one is lost in rounding, which leaves the
// value unchanged but spelled -1e+300.
const TTypeRow TypeRows[] = {
    {"ShortInt", "-128", "-128", "126", "127", "127"},
    {"SmallInt", "-32768", "-32768", "-1", "0", "32767"},
    {"Int64", "-9223372036854775808", "-9223372036854775808", "9007199254740993",
     "9007199254740994", "9223372036854775807"},
    {"Byte", "255", "255", "0", "1", "255"},
    {"Word", "65535", "65535", "65534", "65535", "65535"},
    {"LongWord", "4294967295", "4294967295", "7", "8", "4294967295"},
    {"UInt64", "18446744073709551615", "18446744073709551615", "18446744073709551614",
     "18446744073709551615", "18446744073709551615"},
    {"Single", "0.1", "0.1", "1.5", "2.5", "3.4028235e+38"},
    {"Double", "0.25", "0.25", "-1e300", "-1e+300", "1.7976931348623157e+308"},
    {"Utf8", "Zo%C3%AB", R"("Zo\u00EB")", "a%2Fb", R"("a\/b!")", R"("\u00FC\uD83D\uDE00")"},
};

// A var or out value is returned the same way as a function result, as the only element of the
// result array.
TEST_F(DeclaredTypes, EveryTypeTravelsInVarOutAndResult) {
  for (const auto& row : TypeRows) {
    const std::string type = row.Suffix;
    EXPECT_EQ(Get("Echo" + type + "/" + row.In), std::string("200 {\"result\":[") + row.EchoBack + "]}")
        << type;
    EXPECT_EQ(Get("Bump" + type + "/" + row.VarIn), std::string("200 {\"result\":[") + row.VarOut + "]}")
        << type;
    EXPECT_EQ(Get("Largest" + type), std::string("200 {\"result\":[") + row.LargestOut + "]}")
        << type;
  }
}

// A whole number is judged by its value and not its spelling: 2.5e2 is 250 and fits a Byte. %2B12
// decodes to +12, and blanks around digits are dropped. Integers lose the sign of -0 while a
// Double keeps it. 16777217 is 2^24 + 1, which a Single rounds to 16777216. For text, 007 is first
// read as the number 7, and half of a surrogate pair becomes U+FFFD.
TEST_F(DeclaredTypes, ArgumentsAreReadAsTheProtocolTypesThem) {
  struct Row {
    const char* Path;
    const char* Answer;
  } rows[] = {
      // Whole numbers written with a fraction or an exponent.
      {"EchoByte/2.5e2", R"(200 {"result":[250]})"},
      {"EchoInt64/1.0", R"(200 {"result":[1]})"},
      {"EchoInt64/-0", R"(200 {"result":[0]})"},
      {"EchoUInt64/-0", R"(200 {"result":[0]})"},
      {"EchoSmallInt/%2B12", R"(200 {"result":[12]})"},
      {"EchoWord/%2012%20", R"(200 {"result":[12]})"},
      // Single keeps what a single holds; the shortest text that reads back is written.
      {"EchoSingle/16777217", R"(200 {"result":[16777216]})"},
      {"EchoDouble/1e3", R"(200 {"result":[1000]})"},
      {"EchoDouble/-0", R"(200 {"result":[-0]})"},
      {"EchoDouble/0.1", R"(200 {"result":[0.1]})"},
      // null leaves the parameter null, which the method sees as zero or empty text.
      {"EchoByte/null", R"(200 {"result":[0]})"},
      {"EchoDouble/null", R"(200 {"result":[0]})"},
      {"EchoUtf8/null", R"(200 {"result":[""]})"},
      {"EchoUtf8/", R"(200 {"result":[""]})"},
      // Text takes numbers and Booleans as string parameters always have.
      {"EchoUtf8/007", R"(200 {"result":["7"]})"},
      {"EchoUtf8/true", R"(200 {"result":["-1"]})"},
      {"EchoUtf8/%uD800x", R"(200 {"result":["\uFFFDx"]})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Get(row.Path), row.Answer) << row.Path;
}

TEST_F(DeclaredTypes, ValuesOutOfRangeOrNotNumbersAreErrorEnvelopes) {
  struct Row {
    const char* Path;
    // Text carries escaped quotes because the message itself sits inside a JSON string.
    const char* Json; // the value as the message writes it
    const char* Type;
  } rows[] = {
      {"EchoShortInt/128", "128", "ShortInt"},
      {"EchoShortInt/-129", "-129", "ShortInt"},
      {"EchoSmallInt/32768", "32768", "SmallInt"},
      {"EchoInt64/9223372036854775808", "9223372036854775808", "Int64"},
      {"EchoInt64/-9223372036854775809", "-9223372036854775809", "Int64"},
      {"EchoInt64/1e19", "1e19", "Int64"},
      {"EchoInt64/1e999999999999", "1e999999999999", "Int64"},
      {"EchoByte/256", "256", "Byte"},
      {"EchoByte/-1", "-1", "Byte"},
      {"EchoWord/65536", "65536", "Word"},
      {"EchoLongWord/4294967296", "4294967296", "LongWord"},
      {"EchoUInt64/18446744073709551616", "18446744073709551616", "UInt64"},
      {"EchoUInt64/-1", "-1", "UInt64"},
      {"EchoLongWord/1.5", "1.5", "LongWord"},
      {"EchoInt64/1e-1", "1e-1", "Int64"},
      {"EchoWord/abc", R"(\"abc\")", "Word"},
      {"EchoWord//", R"(\"\")", "Word"},
      {"EchoSmallInt/true", "true", "SmallInt"},
      {"EchoSingle/1e39", "1e39", "Single"},
      {"EchoDouble/1e309", "1e309", "Double"},
      {"EchoDouble/1e-400", "1e-400", "Double"},
      {"EchoDouble/NaN", R"(\"NaN\")", "Double"},
      {"EchoDouble/Infinity", R"(\"Infinity\")", "Double"},
      {"EchoDouble/0x10", R"(\"0x10\")", "Double"},
      {"EchoDouble/false", "false", "Double"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Get(row.Path), std::string(R"(500 {"error":"Cannot convert JSON value )") + row.Json +
                                 " input into " + row.Type + "\"}")
        << row.Path;
}

// The argument comes from the _parameters array. A body without that name is taken whole as the
// argument, which is why [1] and {"a":1} appear complete in the messages. Numbers may also arrive
// as text, so "2.5E-1" gives 0.25. A refused text parameter names its type as WideString.
TEST_F(DeclaredTypes, BodyValuesAreCheckedLikePathSegments) {
  struct Row {
    const char* Method;
    const char* Body;
    const char* Answer;
  } rows[] = {
      {"%22EchoInt64%22", R"({"_parameters":[-5]})", R"(200 {"result":[-5]})"},
      {"%22EchoByte%22", R"({"_parameters":[" 12 "]})", R"(200 {"result":[12]})"},
      {"%22EchoDouble%22", R"({"_parameters":["2.5E-1"]})", R"(200 {"result":[0.25]})"},
      {"%22EchoUInt64%22", R"({"_parameters":[18446744073709551615]})", R"(200 {"result":[18446744073709551615]})"},
      {"%22EchoUtf8%22", R"({"_parameters":["Zo\u00eb \ud83d\ude00"]})",
       R"(200 {"result":["Zo\u00EB \uD83D\uDE00"]})"},
      {"%22EchoByte%22", R"({"_parameters":["12x"]})",
       R"(500 {"error":"Cannot convert JSON value \"12x\" input into Byte"})"},
      {"%22EchoWord%22", "[1]", R"(500 {"error":"Cannot convert JSON value [1] input into Word"})"},
      {"%22EchoSingle%22", R"({"a":1})",
       R"(500 {"error":"Cannot convert JSON value {\"a\":1} input into Single"})"},
      {"%22EchoUtf8%22", "[1]", R"(500 {"error":"Cannot convert JSON value [1] input into WideString"})"},
  };
  for (const auto& row : rows) {
    const TReply reply = Send("POST", std::string("/ds/rest/TTypedMethods/") + row.Method, row.Body);
    EXPECT_EQ(std::to_string(reply.StatusCode) + " " + reply.Body, row.Answer) << row.Body;
  }
}

// A Double parameter can hold an infinity or NaN but JSON has no way to write one, so the failure
// arises while the reply is written, after the method has run. The message names the parameter
// that holds the value. Because -0 keeps its sign, its inverse is -Infinity.
TEST_F(DeclaredTypes, NonFiniteResultsAreErrorsNotNumbers) {
  EXPECT_EQ(Get("Inverse/4"), R"(200 {"result":[0.25]})");
  EXPECT_EQ(Get("Inverse/0"),
            R"(500 {"error":"TTypedMethods.Inverse: ReturnParameter is Infinity, which is not a JSON number"})");
  EXPECT_EQ(Get("Inverse/-0"),
            R"(500 {"error":"TTypedMethods.Inverse: ReturnParameter is -Infinity, which is not a JSON number"})");
  EXPECT_EQ(Get("Root/-1"),
            R"(500 {"error":"TTypedMethods.Root: Result is NaN, which is not a JSON number"})");
  // A batch keeps going: only the failing call becomes an error entry.
  const TReply batch = Send("POST", "/ds/json",
                            R"([{"execute":{"TTypedMethods.Inverse":[0]}},)"
                            R"({"execute":{"TTypedMethods.Root":[2.25]}}])");
  // One failing call sets the status of the whole batch, although the root of 2.25 is still
  // delivered as 1.5. A client has to look at each entry.
  EXPECT_EQ(batch.StatusCode, 500);
  EXPECT_EQ(batch.Body, R"([{"error":"TTypedMethods.Inverse: ReturnParameter is Infinity, )"
                        R"(which is not a JSON number"},{"result":[1.5]}])");
}

TEST_F(DeclaredTypes, HostReportsTypeCodesAndNames) {
  TDSServer host(TDSServer::TSettings{.Name = "TypesMetadata", .AutoStart = false});
  TDSServerClass registration(TDSServerClass::TSettings{
      .Name = "TypedClass", .Server = &host, .OnGetClass = [](TDSServerClass&, const TServerClass*& c) {
        c = &TTypedMethods::ServerClass();
      }});
  // The parameter table is empty until the host has started.
  host.Start();
  // Name is the type name the host reports; it differs from the method suffix only for Utf8, which
  // is reported as string.
  struct Row {
    const char* Suffix;
    const char* Name;
    int Code;
  } rows[] = {
      {"ShortInt", "ShortInt", 28}, {"SmallInt", "SmallInt", 5}, {"Int64", "Int64", 18},
      {"Byte", "Byte", 29},         {"Word", "Word", 12},         {"LongWord", "LongWord", 13},
      {"UInt64", "UInt64", 19},     {"Single", "Single", 27},     {"Double", "Double", 7},
      {"Utf8", "string", 26},
  };
  const auto table = host.GetServerMethodParameters();
  // Writes each parameter of a method as name:type:code:direction and a blank, with "-" for a
  // missing name and "null" for a missing code. EchoByte gives "Value:Byte:29:1 -:Byte:29:4 ",
  // where 1 is in and 4 is the return value.
  auto describe = [&](const std::string& method) {
    std::string text;
    for (const auto& r : table)
      if (r.MethodName == method)
        text += r.Name.value_or("-") + ":" + r.ParameterTypeName + ":" +
                (r.DBType ? std::to_string(*r.DBType) : "null") + ":" +
                std::to_string(r.DBParameterDirection) + " ";
    return text;
  };
  for (const auto& row : rows) {
    const std::string t = std::string(row.Name) + ":" + std::to_string(row.Code);
    EXPECT_EQ(describe(std::string("Echo") + row.Suffix), "Value:" + t + ":1 -:" + t + ":4 ")
        << row.Suffix;
    // Directions 3 and 2 mark var and out parameters. A method without a result still lists a
    // return entry, with an empty type name and no code.
    EXPECT_EQ(describe(std::string("Bump") + row.Suffix), "Value:" + t + ":3 -::null:4 ")
        << row.Suffix;
    EXPECT_EQ(describe(std::string("Largest") + row.Suffix), "Value:" + t + ":2 -::null:4 ")
        << row.Suffix;
  }
}

// Repeats a fraction, non-ASCII text, an integer beyond the exact range of a double and an error
// through a running test server, because the fixture's requests never pass through a socket.
TEST(DeclaredTypesOverTheWire, ClientsGetNumbersAndUtf8Text) {
  webtesting::TTestServer server(hosting::WebModuleClassOf<TTypedModule>());
  auto get = [&](const std::string& path) {
    const TReply reply = webtesting::ParseReply(server.Exchange(
        "GET /ds/rest/TTypedMethods/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return std::to_string(reply.StatusCode) + " " + reply.Body;
  };
  EXPECT_EQ(get("EchoDouble/0.25"), R"(200 {"result":[0.25]})");
  EXPECT_EQ(get("EchoUtf8/Zo%C3%AB"), R"(200 {"result":["Zo\u00EB"]})");
  EXPECT_EQ(get("EchoInt64/9007199254740993"), R"(200 {"result":[9007199254740993]})");
  EXPECT_EQ(get("EchoByte/256"), R"(500 {"error":"Cannot convert JSON value 256 input into Byte"})");
}

} // namespace
} // namespace server

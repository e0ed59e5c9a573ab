#include "server/RestUrl.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// The context has to match a whole segment, so "/dsx/rest" does not match "ds". What follows comes
// back with its leading slash or question mark: "/ds?x=1" leaves "?x=1".
TEST(RestContext, ConsumesOneSegmentIgnoringCase) {
  struct Row {
    const char* name;
    const char* text;
    const char* context;
    // No value means the text does not start with the context; an empty string means it does and
    // nothing follows.
    std::optional<std::string> remainder;
  } rows[] = {
      {"upper", "/DS/REST/TServerMethods1/EchoString/x", "ds", "/REST/TServerMethods1/EchoString/x"},
      {"rest", "/REST/TServerMethods1/EchoString/x", "rest", "/TServerMethods1/EchoString/x"},
      {"query", "/ds?x=1", "ds", "?x=1"},
      {"alone", "/ds", "ds", ""},
      {"longerSegment", "/dsx/rest", "ds", std::nullopt},
      {"other", "/other/x", "rest", std::nullopt},
      {"empty context", "/a/b", "", "/a/b"},
      {"no slash", "json", "json", ""},
  };
  for (const auto& row : rows) {
    const auto got = ConsumeContext(row.text, row.context);
    // Has to stop the test on a mismatch, because the expected remainder is dereferenced below
    // whenever a result came back.
    ASSERT_EQ(got.has_value(), row.remainder.has_value()) << row.name;
    if (got) {
      EXPECT_EQ(std::string(*got), *row.remainder) << row.name;
    }
  }
}

// One closing slash is dropped: "/a/" at the end gives {"a"}, while "//" gives one empty argument.
// Escapes are decoded after the split, so "a%2Fb" stays a single argument, "a/b". A plus sign is
// kept, and an escape with bad digits vanishes: "x%zzy" gives "xy".
TEST(RestPath, SplitsClassMethodAndArguments) {
  struct Row {
    const char* text;
    const char* className;
    const char* method;
    std::vector<std::string> args;
  } rows[] = {
      {"/TServerMethods1/EchoString", "TServerMethods1", "EchoString", {}},
      {"/TServerMethods1/EchoString/", "TServerMethods1", "EchoString", {}},
      {"/TServerMethods1/EchoString//", "TServerMethods1", "EchoString", {""}},
      {"/TServerMethods1/EchoString/a/", "TServerMethods1", "EchoString", {"a"}},
      {"/TServerMethods1/EchoString/a//b", "TServerMethods1", "EchoString", {"a", "", "b"}},
      {"/C//x", "C", "", {"x"}},
      {"/C/M/a%2Fb", "C", "M", {"a/b"}},
      {"/C/M/%u00E9", "C", "M", {"\xC3\xA9"}},
      {"/C/M/a+b", "C", "M", {"a+b"}},
      {"/C/M/x%zzy", "C", "M", {"xy"}},
      {"/C/M/%uD83D%uDE00", "C", "M", {"\xF0\x9F\x98\x80"}},
      {"/C/M/%F0%9F%98%80", "C", "M", {"\xF0\x9F\x98\x80"}},
      // Bytes beyond ASCII without escapes: read as UTF-8, what is ill-formed replaced.
      {"/C/M/caf\xC3\xA9", "C", "M", {"caf\xC3\xA9"}},
      {"/C/M/a\xFF" "b", "C", "M", {"a\xEF\xBF\xBD" "b"}},
  };
  for (const auto& row : rows) {
    const auto path = ParseRestCallPath(row.text);
    EXPECT_EQ(path.ClassName, row.className) << row.text;
    EXPECT_EQ(path.MethodName, row.method) << row.text;
    EXPECT_EQ(path.Arguments, row.args) << row.text;
  }
}

TEST(RestPath, RejectsMissingClassOrMethod) {
  for (const char* text : {"", "/", "/TServerMethods1", "//EchoString", "TServerMethods1/x"}) {
    try {
      ParseRestCallPath(text);
      ADD_FAILURE() << text;
    } catch (const hosting::EWebError& e) {
      EXPECT_EQ(std::string(e.what()), InvalidRestFormatMessage) << text;
    }
  }
}

// "FALSE" counts as a literal while "NULL" is text. Blanks around a number and leading zeros are
// accepted; an unfinished exponent such as "1e" leaves the text a string.
TEST(RestArgument, TypesByText) {
  struct Row {
    const char* text;
    TJSONKind kind;
  } rows[] = {
      {"true", TJSONKind::True},   {"FALSE", TJSONKind::False}, {"null", TJSONKind::Null},
      {"NULL", TJSONKind::String}, {"007", TJSONKind::Number},  {" 1.50 ", TJSONKind::Number},
      {"-1e3", TJSONKind::Number}, {"1e", TJSONKind::String},   {".", TJSONKind::String},
      {"abc", TJSONKind::String},  {"", TJSONKind::String},     {"1.2.3", TJSONKind::String},
  };
  for (const auto& row : rows)
    EXPECT_EQ(TypeRestArgument(row.text)->Kind(), row.kind) << row.text;
}

// An exact "DSAdmin" or "DSMetadata", or a quoted method name, switches the prefix off. "dsadmin"
// in lower case is an ordinary class and gets "update" on POST.
TEST(RestCallText, PrefixesByRequestMethod) {
  struct Row {
    const char* method;
    const char* className;
    const char* methodName;
    const char* expected;
  } rows[] = {
      {"GET", "TServerMethods1", "EchoString", "TServerMethods1.EchoString"},
      {"POST", "TServerMethods1", "EchoString", "TServerMethods1.updateEchoString"},
      {"PUT", "TServerMethods1", "EchoString", "TServerMethods1.acceptEchoString"},
      {"DELETE", "TServerMethods1", "EchoString", "TServerMethods1.cancelEchoString"},
      {"POST", "DSAdmin", "GetPlatformName", "DSAdmin.GetPlatformName"},
      {"POST", "dsadmin", "GetPlatformName", "dsadmin.updateGetPlatformName"},
      {"PUT", "DSMetadata", "GetDatabase", "DSMetadata.GetDatabase"},
      {"POST", "TServerMethods1", "\"EchoString\"", "TServerMethods1.\"EchoString\""},
      {"PUT", "TServerMethods1", "'EchoString'", "TServerMethods1.'EchoString'"},
  };
  for (const auto& row : rows) {
    TRestCallPath path{row.className, row.methodName, {}};
    EXPECT_EQ(RestCallText(row.method, path), row.expected) << row.method << " " << row.className;
  }
}

// The key is compared as a whole word and without regard to case, so "dssessionexpires" is not
// taken for it. In a quoted value a doubled quote stands for one: "1""2" reads as 1"2. Without the
// key the result is empty.
TEST(RestSession, IdentifierFromPragma) {
  struct Row {
    const char* pragma;
    const char* id;
  } rows[] = {
      {"dssession=1.2.3,dssessionexpires=5", "1.2.3"},
      {"dssessionexpires=5, DSSESSION=4.5.6", "4.5.6"},
      {"no-cache dssession=7.8.9", "7.8.9"},
      {"\"dssession=1.2.3\"", "1.2.3"},
      // Quotes anywhere in an item group; the items around it are read as ever.
      {"a=\"x,y\",dssession=3", "3"},
      {"dssession=\"1\"\"2\"", "1\"2"},
      {"x\"dssession=5\" dssession=6", "6"},
      {"DSSession=7\t", "7"},
      {"dssession=\"8,9", "8,9"}, // a quote never closed runs to the end
      {"no-cache", ""},
      {"", ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(SessionIdFromPragma(row.pragma), row.id) << row.pragma;
}

} // namespace
} // namespace server

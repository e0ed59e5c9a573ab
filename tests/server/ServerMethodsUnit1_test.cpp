/*
 * Covers the two methods of the class both by direct calls and through a started host. The direct
 * calls check the text handling, the calls through the host check how arguments and names reach
 * the methods, and the last test checks the declaration the host works from.
 */
#include "app/ServerMethodsUnit1.h"

#include <gtest/gtest.h>

#include "ServerTestSupport.h"

namespace server {
namespace {

// Reversal works on UTF-16 units but moves a high unit followed by a low one as a single
// character. {low, high} is no such pair, so its units swap one by one and give {high, low}.
TEST(ServerMethods1, ReverseStringKeepsSurrogatePairsTogether) {
  const char16_t high = 0xD83D, low = 0xDE00; // U+1F600
  struct Case {
    const char* Name;
    std::u16string Value;
    std::u16string Expected;
  };
  const Case cases[] = {
      {"empty", u"", u""},
      {"one unit", u"a", u"a"},
      {"plain", u"abc", u"cba"},
      {"blank inside", u"ab c", u"c ba"},
      {"pair alone", {high, low}, {high, low}},
      {"pair between units", {u'a', high, low, u'b'}, {u'b', high, low, u'a'}},
      {"two pairs", {high, low, high, char16_t(0xDE01)}, {high, char16_t(0xDE01), high, low}},
      {"lone high reversed as a unit", {u'a', high}, {high, u'a'}},
      {"lone low reversed as a unit", {low, u'a'}, {u'a', low}},
      {"low before high is no pair", {low, high}, {high, low}},
      {"accented", u"\u00E9t\u00E9!", u"!\u00E9t\u00E9"},
  };
  TServerMethods1 methods;
  for (const auto& c : cases)
    EXPECT_EQ(methods.ReverseString(c.Value), c.Expected) << c.Name;
}

TEST(ServerMethods1, EchoStringReturnsItsArgument) {
  TServerMethods1 methods;
  EXPECT_EQ(methods.EchoString(u""), u"");
  const std::u16string longText(10000, u'x');
  EXPECT_EQ(methods.EchoString(longText), longText);
}

// Without an argument, Call sets a null JSON value on the input. It returns outputs as JSON text,
// hence the quotes around the empty result. The upper-case call shows that names are found in any
// case.
TEST(ServerMethods1, NullArgumentReachesTheMethodAsEmptyText) {
  testing::TStartedHost host;
  EXPECT_EQ(host.Call("TServerMethods1.EchoString"), R"("")");
  EXPECT_EQ(host.Call("TServerMethods1.ReverseString"), R"("")");
  const TJSONString abc("abc");
  EXPECT_EQ(host.Call("TSERVERMETHODS1.REVERSESTRING", &abc), R"("cba")");
}

TEST(ServerMethods1, DeclaresBothMethodsWithOneStringParameterAndResult) {
  const TServerClass& c = TServerMethods1::ServerClass();
  EXPECT_EQ(c.ClassName(), "TServerMethods1");
  EXPECT_EQ(c.UnitName(), "ServerMethodsUnit1");
  ASSERT_EQ(c.Methods().size(), 2u);
  for (const TMethodDecl* method : c.Methods()) {
    // Has to stop the test when it fails, as the lines below read element 0.
    ASSERT_EQ(method->Params.size(), 1u);
    EXPECT_EQ(method->Params[0].Name, "Value");
    EXPECT_EQ(method->Params[0].Type.Name, "string");
    EXPECT_EQ(method->Params[0].Mode, TParamMode::In);
    ASSERT_TRUE(method->Result);
    EXPECT_EQ(method->Result->Name, "string");
  }
}

} // namespace
} // namespace server

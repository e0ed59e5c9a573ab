/*
 * Checks conversion between UTF-8 and UTF-16, ill-formed input included, and letter case beyond
 * ASCII.
 */
#include "server/UnicodeText.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(UnicodeText, ConvertsBetweenUtf8AndUtf16) {
  // Four bytes of UTF-8 become a surrogate pair, two UTF-16 units.
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Ill-formed input is replaced, never dropped silently or passed through.
  EXPECT_EQ(Utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");           // overlong "/"
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD"); // encoded surrogate
  // One replacement for each stray byte, not one for the whole broken sequence.
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");           // truncated
  // A high surrogate with no partner becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', char16_t(0xD800)}), "x\xEF\xBF\xBD");
}

TEST(UnicodeText, UpperCasesBeyondAscii) {
  EXPECT_EQ(UpperCase("tServerMethods1.echoString"), "TSERVERMETHODS1.ECHOSTRING");
  EXPECT_EQ(UpperCase("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89"); // été
  EXPECT_EQ(UpperCase("\xD0\xB4"), "\xD0\x94");                   // Cyrillic de
  EXPECT_TRUE(SameText("DSAdmin.ListClasses", "dsadmin.listclasses"));
  // A common beginning is not enough; the whole text must match.
  EXPECT_FALSE(SameText("DSAdmin", "DSAdmin2"));
}

} // namespace
} // namespace server

/*
 * Checks wildcard masks against whole texts, and the errors raised for malformed masks. One table
 * pairs a mask and a text with the expected verdict; the other pairs a broken mask with the
 * character position its error must name. Verdicts are asked of both the reusable mask object and
 * the one-off function, so the two cannot drift apart unnoticed. Separate tests cover the limit of
 * thirty stars and a long text that punishes trying out combinations.
 */
#include "web/Mask.h"

#include <string>

#include <gtest/gtest.h>

#include "hosting/HttpTypes.h"

namespace {

struct TMatchCase {
  const char* Name;
  const char* Mask;
  const char* Text;
  bool Expected;
};

// In "[0-]]" the first closing bracket ends the range 0 to ], which holds 5, and the second closes
// the set. In "[z-ax]" the reversed range adds nothing, but x is still a member. The multibyte
// text is split into two literals because the hex escape would otherwise take the following c as
// another digit.
const TMatchCase MatchCases[] = {
    {"LiteralWholeText", "/ReverseString", "/ReverseString", true},
    {"LiteralIgnoresAsciiCase", "/ReverseString", "/REVERSESTRING", true},
    {"LiteralIsNotAPrefixMatch", "/ReverseString", "/ReverseString/", false},
    {"LiteralIsNotASuffixMatch", "/ReverseString", "x/ReverseString", false},
    {"EmptyMaskMatchesEmptyText", "", "", true},
    {"EmptyMaskRejectsText", "", "/", false},
    {"StarMatchesNothing", "/ds*", "/ds", true},
    {"StarMatchesRest", "/ds*", "/dsper/x/y", true},
    {"StarAfterPrefixStillNeedsPrefix", "/ds*", "/d", false},
    {"EndingStarTakesStrayBytes", "/ds*", "/ds/\xFF\xC3", true},
    {"EndingStarAfterEarlierStar", "*/x*", "a/b/x/c", true},
    {"EndingStarAfterEarlierStarNeedsItsPart", "*/x*", "a/b/y/c", false},
    {"StarInTheMiddle", "/*.css", "/css/site.css", true},
    {"StarInTheMiddleNeedsSuffix", "/*.css", "/css/site.cssx", false},
    {"SlashStarMatchesRoot", "/*", "/", true},
    {"SlashStarNeedsLeadingSlash", "/*", "x/", false},
    {"LoneStarMatchesEmpty", "*", "", true},
    {"StarRunCountsAsOne", "a***b", "ab", true},
    {"ManyStarsFindLaterFit", "*a*b*c", "xxaxxbxxbxc", true},
    {"LastSegmentAnchoredAtEnd", "*ab", "abab", true},
    {"LastSegmentAnchoredAtEndFails", "*ab", "abax", false},
    {"QuestionTakesOneChar", "a?c", "abc", true},
    {"QuestionNeedsAChar", "a?c", "ac", false},
    {"QuestionTakesExactlyOne", "a?c", "abbc", false},
    {"QuestionAfterStarAddsNothing", "a*?", "a", true},
    {"QuestionsAfterStarAddNothing", "*??x", "x", true},
    {"QuestionBeforeStarCounts", "?*", "", false},
    {"QuestionBeforeStarTakesOne", "?*", "z", true},
    {"QuestionTakesMultibyteChar", "a?c",
     "a\xC3\xA9"
     "c",
     true},
    {"SetMatchesMember", "[abc]", "b", true},
    {"SetRejectsNonMember", "[abc]", "d", false},
    {"SetRange", "x[0-9]y", "x5y", true},
    {"SetRangeRejectsOutside", "x[0-9]y", "xay", false},
    {"SetRangeIgnoresAsciiCase", "[a-c]", "B", true},
    {"SetUpperRangeIgnoresCase", "[A-C]", "b", true},
    {"ReversedRangeAddsNothing", "[z-a]", "m", false},
    {"ReversedRangeNextToMember", "[z-ax]", "x", true},
    {"NegatedSetRejectsMember", "[!abc]", "a", false},
    {"NegatedSetRejectsMemberOtherCase", "[!abc]", "A", false},
    {"NegatedSetMatchesOther", "[!abc]", "d", true},
    {"NegatedSetTakesOneChar", "[!abc]", "", false},
    {"BangLaterIsLiteral", "[a!]", "!", true},
    {"RangeEndMayBeCloseBracket", "[0-]]", "5", true},
    {"NonAsciiIsCaseSensitive", "\xC3\xA9", "\xC3\x89", false},
    {"DigitsAreExact", "[1]", "1", true},
    {"BackslashIsLiteral", "\\templates\\*", "\\Templates\\sub\\", true},
    {"BackslashMaskRejectsOtherDirectory", "\\templates\\*", "\\sub\\templates\\", false},
};

class MaskMatch : public testing::TestWithParam<TMatchCase> {};

TEST_P(MaskMatch, MatchesWholeText) {
  const TMatchCase& c = GetParam();
  EXPECT_EQ(web::TMask(c.Mask).Matches(c.Text), c.Expected)
      << "mask '" << c.Mask << "' text '" << c.Text << "'";
  EXPECT_EQ(web::MatchesMask(c.Text, c.Mask), c.Expected);
}

// Row names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, MaskMatch, testing::ValuesIn(MatchCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TInvalidCase {
  const char* Name;
  std::string Mask;
  int Position;
};

std::string Stars(int count) {
  std::string mask;
  for (int i = 0; i < count; ++i)
    mask += "a*";
  return mask;
}

// Positions count from 1. A set left open is reported at its opening bracket, so "ab[cd" gives 3;
// a misplaced dash is reported where it stands, so "[a-c-e]" gives 5. In "[a-]" the bracket is
// taken as the end of the range, which leaves the set open from 1. Stars(31) is 62 characters
// long, and its last star, the one too many, is at 62.
const TInvalidCase InvalidCases[] = {
    {"UnclosedSet", "ab[cd", 3},
    {"UnclosedNegatedSet", "[!a", 1},
    {"UnclosedAfterRange", "x[a-", 2},
    {"RangeEatsClosingBracket", "[a-]", 1},
    {"EmptySet", "a[]", 3},
    {"EmptyNegatedSet", "[!]", 3},
    {"DashFirst", "[-a]", 2},
    {"DashFirstAfterBang", "x[!-a]", 4},
    {"DashAfterRange", "[a-c-e]", 5},
    {"ThirtyOneStars", Stars(31), 62},
};

class MaskInvalid : public testing::TestWithParam<TInvalidCase> {};

TEST_P(MaskInvalid, RaisesWithPosition) {
  const TInvalidCase& c = GetParam();
  try {
    web::TMask mask(c.Mask);
    FAIL() << "no error for '" << c.Mask << "'";
  } catch (const hosting::EWebError& error) {
    EXPECT_EQ(std::string(error.what()),
              "'" + c.Mask + "' is an invalid mask at (" + std::to_string(c.Position) + ")");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MaskInvalid, testing::ValuesIn(InvalidCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Mask, ThirtyStarsAndStarRunsAreAllowed) {
  EXPECT_NO_THROW(web::TMask(Stars(30)));
  // The added stars extend the run that ends the mask, so the count stays at thirty.
  EXPECT_NO_THROW(web::TMask(Stars(30) + "**"));
  EXPECT_TRUE(web::TMask(Stars(30)).Matches("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaxyz"));
}

TEST(Mask, OneOffMatchRaisesOnInvalidMask) {
  EXPECT_THROW(web::MatchesMask("x", "[x"), hosting::EWebError);
}

TEST(Mask, HostileInputIsAnsweredCorrectly) {
  // A backtracking matcher would not come back from this one.
  const web::TMask mask(Stars(30) + "b");
  // No b ends the text, so no way of sharing out the 5000 letters among the stars can succeed.
  EXPECT_FALSE(mask.Matches(std::string(5000, 'a')));
  EXPECT_TRUE(mask.Matches(std::string(5000, 'a') + "b"));
}

} // namespace

/*
 * Checks how page templates turn into pages: finding tags, splitting and decoding their
 * parameters, reading template files, formatting the server time and serving a page through a
 * module. Most parsing tests use an echo producer, whose handler writes the tag name and
 * parameters it received into the page, so that comparing the page also checks the parse. File
 * tests set up a scratch directory first, since relative template names are looked up there.
 * Failures are compared as message texts, with a fixed text standing for success.
 */
#include "web/PageProducer.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "WebTestSupport.h"

namespace {

// The switch has no default, so a compiler can warn when a new kind is not handled here; a value
// outside the enumeration gives "?".
const char* KindName(web::TTag tag) {
  switch (tag) {
  case web::TTag::tgCustom:
    return "custom";
  case web::TTag::tgLink:
    return "link";
  case web::TTag::tgImage:
    return "image";
  case web::TTag::tgTable:
    return "table";
  case web::TTag::tgImageMap:
    return "imagemap";
  case web::TTag::tgObject:
    return "object";
  case web::TTag::tgEmbed:
    return "embed";
  }
  return "?";
}

// Replaces each tag with "[name|param|param...]", so the parse shows in the page.
std::unique_ptr<web::TPageProducer> MakeEchoProducer(const std::string& htmlFile = "") {
  auto producer =
      std::make_unique<web::TPageProducer>(web::TPageProducer::TSettings{"Echo", htmlFile});
  producer->OnHTMLTag = [](web::TPageProducer&, web::TTag, const std::string& tagString,
                           const hosting::TStrings& params, std::string& replaceText) {
    // The replacement text is an output argument: what the handler leaves in it takes the place of
    // the whole tag, from "<" to ">".
    replaceText = "[" + tagString;
    for (const auto& field : params)
      replaceText += "|" + field.Text;
    replaceText += "]";
  };
  return producer;
}

// Turns the outcome of an action into text, so one table column can hold both expected errors and
// expected success. Exceptions of other types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const hosting::EWebError& error) {
    return error.what();
  }
  return "(no error)";
}

struct TExpandCase {
  const char* Name;
  const char* Template;
  const char* Page;
};

// Quotes do two jobs here. While the end of the tag is sought, both kinds hide a ">", but when the
// parameters are split only double quotes keep blanks together: 'a b' becomes the two fields a and
// b. Decoding comes after splitting, so the plus in "a+b%41%e9" becomes a blank inside one field,
// %41 becomes A, and the single byte %e9 becomes the two UTF-8 bytes C3 A9. An unpaired quote
// hides the closing ">" as well, so the tag runs to the end of the template.
const TExpandCase ExpandCases[] = {
    {"PlainTextIsCopied", "a < b <b>x</b>", "a < b <b>x</b>"},
    {"SimpleTag", "x<#host>y", "x[host]y"},
    {"SpaceBeforeHash", "< #host >", "[host]"},
    {"SpaceAfterHash", "<# host>", "[host]"},
    {"ControlCharsAreSpace", "<\t#\x01host\n>", "[host]"},
    {"LessThanBeforeTag", "<<#host>", "<[host]"},
    {"NameStopsAtNonNameChar", "<#host-name>", "[host|-name]"},
    {"NameWithDigitsAndUnderscore", "<#_a1_b2 x>", "[_a1_b2|x]"},
    {"NonLetterNameIsOneChar", "<#1abc>", "[1|abc]"},
    {"UnclosedTagSwallowsTheRest", "a<#host b c", "a[host|b|c]"},
    {"QuotedGreaterThanStaysInParams", "<#t a=\">\" b>z", "[t|a=>|b]z"},
    {"ApostropheQuotesToo", "<#t a='>'>z", "[t|a=>]z"},
    {"OtherQuoteIsKeptInsideQuotes", "<#t a=\"'>\">z", "[t|a='>]z"},
    {"QuotedFieldKeepsBlanks", "<#t name=\"a b\" c>", "[t|name=a b|c]"},
    {"FieldStartingWithQuote", "<#t \"a b\"c>", "[t|a b|c]"},
    {"ApostrophesDoNotGroup", "<#t 'a b'>", "[t|a|b]"},
    {"FieldsSplitAtLineBreaks", "<#t a\r\nb>", "[t|a|b]"},
    {"TabDoesNotSplit", "<#t a\tb>", "[t|a\tb]"},
    {"PlusAndPercentDecoded", "<#t a+b%41%e9>", "[t|a bA\xC3\xA9]"},
    {"UnpairedQuoteOpensToTheEnd", "<#t a\"b>c", "[t|ab>c]"},
    {"EmptyTagName", "x<#", "x[]"},
};

class TagExpansion : public testing::TestWithParam<TExpandCase> {};

TEST_P(TagExpansion, ReplacesTagsAndCopiesTheRest) {
  auto producer = MakeEchoProducer();
  EXPECT_EQ(producer->ContentFromString(GetParam().Template), GetParam().Page);
}

INSTANTIATE_TEST_SUITE_P(Table, TagExpansion, testing::ValuesIn(ExpandCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PageProducer, TagKindFollowsNameIgnoringCase) {
  web::TPageProducer producer({"Kinds", ""});
  producer.OnHTMLTag = [](web::TPageProducer&, web::TTag tag, const std::string&,
                          const hosting::TStrings&,
                          std::string& replaceText) { replaceText = KindName(tag); };
  // The whole name has to agree: "links" begins with a known name but is still a custom tag.
  EXPECT_EQ(producer.ContentFromString(
                "<#link>,<#Image>,<#TABLE>,<#imagemap>,<#object>,<#embed>,<#host>,<#links>"),
            "link,image,table,imagemap,object,embed,custom,custom");
}

TEST(PageProducer, WithoutHandlerTagsVanish) {
  web::TPageProducer producer({"Bare", ""});
  EXPECT_EQ(producer.ContentFromString("a<#host>b<# x y=1>c"), "abc");
}

TEST(PageProducer, QuotesAreKeptWhenNotStripped) {
  auto producer = MakeEchoProducer();
  producer->StripParamQuotes = false;
  // The quotes stay in the field but still group it, so the blank does not split it.
  EXPECT_EQ(producer->ContentFromString("<#t name=\"a b\">"), "[t|name=\"a b\"]");
}

TEST(PageProducer, NamedParametersCanBeLookedUp) {
  const hosting::TStrings params = web::SplitTagParams("width=50 title=\"a b\" flag", true);
  // The lone word "flag" counts as an entry too, although it has no value.
  ASSERT_EQ(params.Count(), 3u);
  EXPECT_EQ(params.Values("WIDTH"), "50");
  EXPECT_EQ(params.Values("title"), "a b");
}

// Positions count from 1 in the field's own text before decoding, not in the whole tag. In
// "width=50%" the percent sign is the ninth character. In the second field of "ok a%41%" the stray
// sign is the fifth, because %41 still counts as three. The two-byte letter before "%4g" counts as
// one character, which gives 2. A sequence cut short and one with a wrong digit have different
// messages.
TEST(PageProducer, DecodingErrorsGiveTheirPositions) {
  struct TCase {
    const char* Template;
    const char* Message;
  } cases[] = {
      {"<#host width=50%>", "Error decoding URL style (%XX) encoded string at position 9"},
      {"<#t a%4>", "Error decoding URL style (%XX) encoded string at position 2"},
      {"<#t ab%zz>", "Invalid URL encoded character (%zz) at position 3"},
      {"<#t \xC3\xA9%4g>", "Invalid URL encoded character (%4g) at position 2"},
      {"<#t ok a%41%>", "Error decoding URL style (%XX) encoded string at position 5"},
  };
  for (const auto& c : cases) {
    auto producer = MakeEchoProducer();
    EXPECT_EQ(ErrorOf([&] { producer->ContentFromString(c.Template); }), c.Message) << c.Template;
  }
}

// ---- template files

TEST(TemplateFile, FoundInAnyLetterCaseBesideTheExecutable) {
  webtest::TScratchDirectory dir;
  dir.Write("templates/Page.html", "page <#x>");
  for (const char* name : {"templates\\Page.html", "Templates\\page.HTML", "TEMPLATES/PAGE.html"}) {
    auto producer = MakeEchoProducer(name);
    EXPECT_EQ(producer->Content(), "page [x]") << name;
  }
}

TEST(TemplateFile, ByteOrderMarkIsDroppedAndLatin1Converted) {
  webtest::TScratchDirectory dir;
  dir.Write("templates/bom.html", "\xEF\xBB\xBF\xC3\xA9<#t>");
  dir.Write("templates/latin1.html", "\xE9<#t a%E9>");
  // Two of the three bytes of the mark are not a mark, so they are converted as ISO-8859-1 text:
  // EF becomes C3 AF and BB becomes C2 BB.
  dir.Write("templates/short.html", "\xEF\xBB");
  EXPECT_EQ(MakeEchoProducer("templates\\bom.html")->Content(), "\xC3\xA9[t]");
  EXPECT_EQ(MakeEchoProducer("templates\\latin1.html")->Content(), "\xC3\xA9[t|a\xC3\xA9]");
  EXPECT_EQ(MakeEchoProducer("templates\\short.html")->Content(), "\xC3\xAF\xC2\xBB");
  // A long ASCII start, then ISO-8859-1: converted from the first byte beyond ASCII on.
  dir.Write("templates/later.html", "plain ASCII words \xE9\xFF <#t>");
  EXPECT_EQ(MakeEchoProducer("templates\\later.html")->Content(),
            "plain ASCII words \xC3\xA9\xC3\xBF [t]");
}

// The same producer serves both pages, so keeping the file's text between calls would show up as a
// second "one".
TEST(TemplateFile, ReadAfreshForEveryPage) {
  webtest::TScratchDirectory dir;
  dir.Write("page.html", "one");
  auto producer = MakeEchoProducer("page.html");
  EXPECT_EQ(producer->Content(), "one");
  dir.Write("page.html", "two");
  EXPECT_EQ(producer->Content(), "two");
}

TEST(TemplateFile, AbsoluteNameIsUsedAsWritten) {
  webtest::TScratchDirectory dir;
  const std::string full = dir.Write("abs.html", "abs");
  // The name is turned into its backslash form to show that separators are converted in absolute
  // names too, giving back the path that was written.
  std::string backslashed = full;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_EQ(web::DataFileName(backslashed), full);
  EXPECT_EQ(MakeEchoProducer(backslashed)->Content(), "abs");
}

TEST(TemplateFile, MissingFileNamesPathAndReason) {
  webtest::TScratchDirectory dir;
  auto producer = MakeEchoProducer("templates\\missing.html");
  // The message shows the resolved path with forward slashes, not the name as configured, followed
  // by the system's text for the error.
  EXPECT_EQ(ErrorOf([&] { producer->Content(); }), "Cannot open file \"" + dir.Path() +
                                                       "/templates/missing.html\". " +
                                                       std::strerror(ENOENT));
}

// A line may take up 4095 bytes including its line break. So 4094 characters and a break fit,
// while 4095 and a break do not. The last line has no break to count: 4095 characters fit there
// and 4096 fail. The byte order mark is left out of the count, or the row with 3 + 4094 + 1 bytes
// would fail.
TEST(TemplateFile, LinesOfBufferSizeAreTooLong) {
  webtest::TScratchDirectory dir;
  const std::string fits(4094, 'x');
  const std::string tooLong(4095, 'x');
  struct TCase {
    const char* Name;
    std::string Bytes;
    const char* Message;
  } cases[] = {
      {"fits.html", "a\n" + fits + "\nb", "(no error)"},
      {"third.html", "a\nb\n" + tooLong + "\nc", "Line too long on line 3"},
      {"lastline.html", "a\n" + tooLong + "x", "Line too long on line 2"},
      {"lastfits.html", "a\n" + tooLong, "(no error)"},
      {"bom.html", "\xEF\xBB\xBF" + fits + "\n", "(no error)"},
  };
  for (const TCase& c : cases) {
    dir.Write(c.Name, c.Bytes);
    auto producer = MakeEchoProducer(c.Name);
    EXPECT_EQ(ErrorOf([&] { producer->Content(); }), c.Message) << c.Name;
  }
}

// ---- server time

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  // Clearing the structure first gives the fields not set below, such as the weekday, a defined
  // value.
  std::tm time{};
  // The C structure counts years from 1900 and months from 0, so December 2026 is stored as 126
  // and 11.
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  // A negative value means it is not known whether daylight saving time applies.
  time.tm_isdst = -1;
  return time;
}

TEST(ServerTime, DateAndTimeInLocaleFormatsDateAloneAtMidnight) {
  // An explicit "C" locale makes the expected texts independent of the settings of the machine
  // running the test. It must stay alive until the last call that formats with it.
  const locale_t c = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  ASSERT_NE(c, static_cast<locale_t>(0));
  EXPECT_EQ(web::FormatServerTime(At(2026, 12, 14, 13, 5, 9), c), "12/14/26 13:05:09");
  EXPECT_EQ(web::FormatServerTime(At(2026, 12, 14, 0, 0, 0), c), "12/14/26");
  // One second past midnight brings the time back, so the short form belongs to 00:00:00 alone.
  EXPECT_EQ(web::FormatServerTime(At(2026, 12, 14, 0, 0, 1), c), "12/14/26 00:00:01");
  ::freelocale(c);
}


// ---- a page added to a module in one step

class TPageModule : public web::TWebModule {
public:
  using web::TWebModule::AddPage;
};

TEST(AddPage, AnswersItsPathWithTheExpandedTemplateInUtf8) {
  webtest::TScratchDirectory dir;
  // The euro sign has no place in the default ISO-8859-1 answer.
  dir.Write("templates/Prices.html", "\xEF\xBB\xBF\xE2\x82\xAC <#amount>");
  TPageModule module;
  // The action is named after the page with "Action" added, and the returned reference is the
  // producer that the action uses. The handler can therefore be set after the page has been added.
  web::TPageProducer& producer = module.AddPage({"Prices", "templates\\Prices.html"}, "/prices");
  producer.OnHTMLTag = [](web::TPageProducer&, web::TTag, const std::string& name,
                          const hosting::TStrings&, std::string& replaceText) {
    replaceText = name == "amount" ? "12" : "";
  };
  ASSERT_NE(module.ActionByName("PricesAction"), nullptr);
  EXPECT_EQ(module.ActionByName("PricesAction")->Producer(), &producer);
  EXPECT_EQ(producer.Dispatcher(), &module);

  webtest::TExchange page({"GET", "/PRICES"});
  EXPECT_TRUE(module.DispatchRequest(page.Request, page.Response));
  EXPECT_EQ(page.Response.Content(), "\xE2\x82\xAC 12");
  EXPECT_EQ(page.Response.ContentType(), "text/html");
  EXPECT_EQ(page.Response.Charset(), "utf-8");

  // The page's path must match as a whole. This module has no default action to catch the rest, so
  // the request is reported as not handled.
  webtest::TExchange other({"GET", "/prices/x"});
  EXPECT_FALSE(module.DispatchRequest(other.Request, other.Response));
  // Names are compared without regard to case, so "prices" clashes with "Prices". The refused page
  // must leave nothing behind, which the count below confirms.
  EXPECT_THROW(module.AddPage({"prices", "templates\\Other.html"}, "/other"), hosting::EWebError);
  EXPECT_EQ(module.ComponentCount(), 1u);
}

} // namespace

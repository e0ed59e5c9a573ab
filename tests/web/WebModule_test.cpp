/*
 * Tests how a web module chooses who answers a request. Action items are tried first in order,
 * then the dispatch components in creation order, and the default item last; the walk ends at the
 * first one that reports the request handled. TTestModule gives its items and recording components
 * one shared log, and the order of names in it is what most dispatch tests compare. The item tests
 * call DispatchAction directly, while the dispatch tests run the whole walk, including its hooks
 * and the current request.
 */
#include "web/WebModule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WebTestSupport.h"

namespace {

using hosting::TMethodType;
using webtest::TExchange;
using webtest::TRequestDesc;

// Returns fixed text, which may be empty; that lets a test tell "produced nothing" from "did not
// produce".
class TTextProducer : public web::TCustomContentProducer {
public:
  TTextProducer(std::string name, std::string text)
      : TCustomContentProducer(std::move(name)), FText(std::move(text)) {}
  std::string Content() override { return FText; }

private:
  std::string FText;
};

// A dispatch component that records that it was asked and answers as told.
class TRecordingComponent : public hosting::TComponent, public web::IWebDispatch {
public:
  // The defaults describe a component that is enabled, takes any method and handles what it is
  // given, so each test spells out only the property that should make it decline or be skipped.
  TRecordingComponent(std::string name, std::vector<std::string>& log, std::string mask,
                      bool handles = true, bool enabled = true,
                      TMethodType methodType = TMethodType::mtAny)
      : TComponent(std::move(name)), FLog(log), FMask(mask), FHandles(handles), FEnabled(enabled),
        FMethodType(methodType) {}
  bool DispatchEnabled() const override { return FEnabled; }
  TMethodType DispatchMethodType() const override { return FMethodType; }
  // Logs before answering, so a component that declines still appears in the log. One missing from
  // it was filtered out by its enabled flag, method or mask without being called.
  bool DispatchRequest(web::TCustomWebDispatcher&, hosting::TWebRequest&,
                       hosting::TWebResponse&) override {
    FLog.push_back(Name());
    return FHandles;
  }
  const web::TMask& DispatchMask() const override { return FMask; }

private:
  // Refers to the Log of TTestModule, a member of the derived class that is destroyed before the
  // TWebModule base. A component kept by the base must therefore not log from its destructor.
  std::vector<std::string>& FLog;
  web::TMask FMask;
  bool FHandles, FEnabled;
  TMethodType FMethodType;
};

class TTestModule : public web::TWebModule {
public:
  std::vector<std::string> Log;

  template <class T, class... TArgs> T& Create(TArgs&&... args) {
    return CreateComponent<T>(std::forward<TArgs>(args)...);
  }

  // An item that logs its name and leaves handled as given.
  web::TWebActionItem& AddLogged(const std::string& name, const std::string& path,
                                 bool handles = true) {
    web::TWebActionItem& item = Actions().Add(name);
    item.SetPathInfo(path);
    // Captures this, so the item stays tied to this module object. The handler overwrites handled
    // in both directions: passing false also withdraws a true that was set before it ran.
    item.OnAction = [this, handles](web::TWebActionItem& sender, hosting::TWebRequest&,
                                    hosting::TWebResponse&, bool& handled) {
      Log.push_back(sender.Name());
      handled = handles;
    };
    return item;
  }

  // For tests that need only the result and the log. The response is gone on return, so tests that
  // inspect it build their own TExchange.
  bool Dispatch(const TRequestDesc& desc) {
    TExchange exchange(desc);
    return DispatchRequest(exchange.Request, exchange.Response);
  }
};

// ---- action items

TEST(WebActionItem, PathInfoIsNormalisedOnAssignment) {
  struct TCase {
    const char* Assigned;
    const char* ReadBack;
  } cases[] = {
      {"/ReverseString", "/ReverseString"},
      {"ReverseString", "/ReverseString"},
      {"\\a\\b", "/a/b"},
      {"", "/"},
      {"/", "/"},
  };
  // One item is reused for all rows, so each assignment must fully replace the one before. A
  // missing leading slash is added, backslashes are turned round, and an empty path reads back as
  // the root.
  web::TWebActionItems items;
  web::TWebActionItem& item = items.Add("A");
  for (const TCase& c : cases) {
    item.SetPathInfo(c.Assigned);
    EXPECT_EQ(item.PathInfo(), c.ReadBack) << c.Assigned;
  }
}

TEST(WebActionItem, ProducerPathIsStoredEmptyAndStillMatches) {
  TTextProducer producer("Page", "text");
  web::TWebActionItems items;
  web::TWebActionItem& item = items.Add("A");
  item.SetProducer(&producer);
  // The path equals the producer's name apart from case. Reading back "/Page" and not the assigned
  // "/page" shows that the value is built from the producer's name, and the mask follows it. Any
  // other path, as below, is kept as written and replaces that mask.
  item.SetPathInfo("/page");
  EXPECT_EQ(item.PathInfo(), "/Page");
  EXPECT_TRUE(item.Mask().Matches("/PAGE"));
  item.SetPathInfo("/Other");
  EXPECT_EQ(item.PathInfo(), "/Other");
  EXPECT_FALSE(item.Mask().Matches("/Page"));
}

TEST(WebActionItem, DuplicateNamesAreRefusedIgnoringCase) {
  web::TWebActionItems items;
  items.Add("DefaultAction");
  web::TWebActionItem& other = items.Add("Other");
  try {
    items.Add("DEFAULTACTION");
    FAIL() << "duplicate added";
  } catch (const hosting::EWebError& error) {
    EXPECT_STREQ(error.what(), "Duplicate action name");
  }
  // A refused rename must leave the old name in place, just as the refused Add above must leave no
  // item behind; the final count of 2 checks the latter.
  EXPECT_THROW(other.SetName("defaultaction"), hosting::EWebError);
  EXPECT_EQ(other.Name(), "Other");
  EXPECT_NO_THROW(other.SetName("OTHER")); // renaming itself is no clash
  EXPECT_EQ(items.Count(), 2u);
}

TEST(WebActionItem, OnlyOneItemIsDefault) {
  web::TWebActionItems items;
  web::TWebActionItem& a = items.Add("A");
  web::TWebActionItem& b = items.Add("B");
  // Marking b takes the mark away from a, so the default pass never has two candidates.
  a.SetDefault(true);
  b.SetDefault(true);
  EXPECT_FALSE(a.Default());
  EXPECT_TRUE(b.Default());
}

TEST(WebActionItem, ActionByNameIgnoresCaseAndFindsNone) {
  TTestModule module;
  web::TWebActionItem& item = module.AddLogged("ServerFunctionInvokerAction", "/x");
  EXPECT_EQ(module.ActionByName("serverfunctioninvokeraction"), &item);
  // An unknown name gives null and no exception, so callers have to test the pointer.
  EXPECT_EQ(module.ActionByName("Missing"), nullptr);
}

// ---- the item test

struct TItemCase {
  const char* Name;
  const char* ItemPath;
  // Condition set on the item; Method below is what the request sends. mtAny accepts both, even
  // methods such as DELETE.
  TMethodType ItemMethod;
  bool Enabled;
  const char* Method;
  const char* RequestPath;
  bool Expected;
};

// The whole path has to match, ignoring case, so "/ReverseString/" is not "/ReverseString". An
// empty request path counts as the root. A star also runs across slashes: in "/a*" it takes "bc/d"
// from "/abc/d".
const TItemCase ItemCases[] = {
    {"RootItemMatchesRoot", "/", TMethodType::mtAny, true, "GET", "/", true},
    {"RootItemMatchesEmptyPath", "/", TMethodType::mtAny, true, "GET", "", true},
    {"RootItemRejectsOthers", "/", TMethodType::mtAny, true, "GET", "/x", false},
    {"PathIgnoresCase", "/ReverseString", TMethodType::mtAny, true, "GET", "/REVERSESTRING", true},
    {"TrailingSlashIsAnotherPath", "/ReverseString", TMethodType::mtAny, true, "GET",
     "/ReverseString/", false},
    {"DisabledNeverMatches", "/x", TMethodType::mtAny, false, "GET", "/x", false},
    {"MethodMustAgree", "/x", TMethodType::mtPost, true, "GET", "/x", false},
    {"MethodAgrees", "/x", TMethodType::mtPost, true, "POST", "/x", true},
    {"AnyTakesOtherMethods", "/x", TMethodType::mtAny, true, "DELETE", "/x", true},
    {"PutItemRejectsDelete", "/x", TMethodType::mtPut, true, "DELETE", "/x", false},
    {"WildcardPath", "/a*", TMethodType::mtAny, true, "GET", "/abc/d", true},
};

class ActionItemTest : public testing::TestWithParam<TItemCase> {};

TEST_P(ActionItemTest, MatchesByEnabledMethodAndPath) {
  const TItemCase& c = GetParam();
  TTestModule module;
  web::TWebActionItem& item = module.AddLogged("Item", c.ItemPath);
  item.MethodType = c.ItemMethod;
  item.Enabled = c.Enabled;
  TExchange exchange({c.Method, c.RequestPath});
  // The last argument is false for the ordinary pass, in which all three conditions apply. The
  // handler sets handled to true, so the return value equals the match, and the log confirms that
  // no handler ran on a mismatch.
  EXPECT_EQ(item.DispatchAction(exchange.Request, exchange.Response, false), c.Expected);
  EXPECT_EQ(module.Log.size(), c.Expected ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ActionItemTest, testing::ValuesIn(ItemCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The item fails each ordinary condition: it is disabled, wants PUT and has another path. Being
// the default does not exempt it in the ordinary pass; only passing true as the last argument
// skips the checks.
TEST(ActionItem, DefaultPassIgnoresEnabledMethodAndPath) {
  TTestModule module;
  web::TWebActionItem& item = module.AddLogged("Default", "/only");
  item.SetDefault(true);
  item.Enabled = false;
  item.MethodType = TMethodType::mtPut;
  TExchange exchange({"GET", "/elsewhere"});
  EXPECT_FALSE(item.DispatchAction(exchange.Request, exchange.Response, false));
  EXPECT_TRUE(item.DispatchAction(exchange.Request, exchange.Response, true));
}

TEST(ActionItem, ProducerContentCountsAsHandledEvenWhenEmpty) {
  TTestModule module;
  TTextProducer& producer = module.Create<TTextProducer>("Empty", "");
  web::TWebActionItem& item = module.Actions().Add("Item");
  item.SetPathInfo("/x");
  item.SetProducer(&producer);
  TExchange exchange({"GET", "/x"});
  // Content set beforehand makes the empty result visible: if the item skipped empty text,
  // "before" would survive.
  exchange.Response.SetContent("before");
  EXPECT_TRUE(item.DispatchAction(exchange.Request, exchange.Response, false));
  EXPECT_EQ(exchange.Response.Content(), "");
}

TEST(ActionItem, HandlerMayDeclineAfterProducer) {
  TTestModule module;
  TTextProducer& producer = module.Create<TTextProducer>("Page", "page");
  // The handler runs after the producer and has the last word on handled. The item then reports
  // false although the text "page" stays in the response, where a later item or component would
  // find it.
  web::TWebActionItem& item = module.AddLogged("Item", "/x", false);
  item.SetProducer(&producer);
  TExchange exchange({"GET", "/x"});
  EXPECT_FALSE(item.DispatchAction(exchange.Request, exchange.Response, false));
  EXPECT_EQ(exchange.Response.Content(), "page");
}

TEST(ActionItem, InvalidPathRaisesWhenTested) {
  TTestModule module;
  // The unclosed set is accepted on assignment, which happens outside the try block, and raises
  // only when the item is tested against a request. Counting from one, position 2 is the opening
  // bracket.
  web::TWebActionItem& item = module.AddLogged("Item", "/[x");
  TExchange exchange({"GET", "/x"});
  try {
    item.DispatchAction(exchange.Request, exchange.Response, false);
    FAIL() << "no error";
  } catch (const hosting::EWebError& error) {
    EXPECT_STREQ(error.what(), "'/[x' is an invalid mask at (2)");
  }
}

// ---- the dispatch order

TEST(Dispatch, WalksItemsThenComponentsThenDefault) {
  TTestModule module;
  module.AddLogged("First", "/a", false);
  // Added second but expected last in the log: its path "/" does not match "/a", so only the
  // default pass reaches it, after the items and components have declined. Disabled, PostOnly and
  // OtherPath are filtered out before their DispatchRequest, hence their absence from the log.
  module.AddLogged("Default", "/", true).SetDefault(true);
  module.AddLogged("Last", "/a", false);
  module.Create<TRecordingComponent>("Declines", module.Log, "/*", false);
  module.Create<TRecordingComponent>("Disabled", module.Log, "/*", true, false);
  module.Create<TRecordingComponent>("PostOnly", module.Log, "/*", true, true, TMethodType::mtPost);
  module.Create<TRecordingComponent>("OtherPath", module.Log, "/b*");
  module.Create<TRecordingComponent>("AlsoDeclines", module.Log, "/a", false);

  EXPECT_TRUE(module.Dispatch({"GET", "/a"}));
  EXPECT_EQ(module.Log,
            (std::vector<std::string>{"First", "Last", "Declines", "AlsoDeclines", "Default"}));
}

TEST(Dispatch, FirstHandlerEndsTheWalk) {
  TTestModule module;
  module.AddLogged("Takes", "/a");
  module.AddLogged("Never", "/a");
  // Its mask would match, but components are asked only when no item has handled the request.
  module.Create<TRecordingComponent>("NeverEither", module.Log, "/*");
  EXPECT_TRUE(module.Dispatch({"GET", "/a"}));
  EXPECT_EQ(module.Log, (std::vector<std::string>{"Takes"}));
}

TEST(Dispatch, ComponentHandlingSkipsDefault) {
  TTestModule module;
  module.AddLogged("Default", "/", true).SetDefault(true);
  module.Create<TRecordingComponent>("Takes", module.Log, "/*");
  // The walk stops at the first component that handles, so neither this one nor the default item
  // is asked.
  module.Create<TRecordingComponent>("Later", module.Log, "/*");
  EXPECT_TRUE(module.Dispatch({"GET", "/x"}));
  EXPECT_EQ(module.Log, (std::vector<std::string>{"Takes"}));
}

TEST(Dispatch, ComponentMaskSeesRootUnchanged) {
  TTestModule module;
  // An empty mask must not match "/". If the path were emptied for components, this one would
  // match, handle the request and turn the result to true.
  module.Create<TRecordingComponent>("EmptyMask", module.Log, "");
  module.Create<TRecordingComponent>("SlashStar", module.Log, "/*", false);
  EXPECT_FALSE(module.Dispatch({"GET", "/"}));
  EXPECT_EQ(module.Log, (std::vector<std::string>{"SlashStar"}));
}

TEST(Dispatch, NothingHandlesLeavesResponseUntouched) {
  TTestModule module;
  module.AddLogged("Item", "/a");
  TExchange exchange({"GET", "/b"});
  EXPECT_FALSE(module.DispatchRequest(exchange.Request, exchange.Response));
  EXPECT_FALSE(exchange.Response.Sent());
  // 200 is simply the status a new response starts with, so the caller has to go by the return
  // value to learn that nobody answered.
  EXPECT_EQ(exchange.Response.StatusCode(), 200);
  EXPECT_EQ(exchange.Response.Content(), "");
}

TEST(Dispatch, AlreadySentResponseIsHandledAtOnce) {
  TTestModule module;
  bool beforeRan = false;
  module.BeforeDispatch = [&](web::TCustomWebDispatcher&, hosting::TWebRequest&,
                              hosting::TWebResponse&, bool&) { beforeRan = true; };
  module.AddLogged("Item", "/");
  TExchange exchange({"GET", "/"});
  // Sent before dispatch starts: the module reports the request as handled without running the
  // hook or an item.
  exchange.Response.SendResponse();
  EXPECT_TRUE(module.DispatchRequest(exchange.Request, exchange.Response));
  EXPECT_FALSE(beforeRan);
  EXPECT_TRUE(module.Log.empty());
}

TEST(Dispatch, BeforeDispatchThatSendsEndsDispatch) {
  TTestModule module;
  // The hook leaves its bool alone, so it is the sent response itself that ends the dispatch and
  // makes it count as handled.
  module.BeforeDispatch = [](web::TCustomWebDispatcher&, hosting::TWebRequest&,
                             hosting::TWebResponse& response,
                             bool&) { response.SendRedirect("/elsewhere"); };
  module.AddLogged("Item", "/");
  bool afterRan = false;
  module.AfterDispatch = [&](web::TCustomWebDispatcher&, hosting::TWebRequest&,
                             hosting::TWebResponse&, bool&) { afterRan = true; };
  EXPECT_TRUE(module.Dispatch({"GET", "/"}));
  EXPECT_TRUE(module.Log.empty());
  EXPECT_FALSE(afterRan); // the response was sent already
}

TEST(Dispatch, AfterDispatchRunsOnlyForUnsentHandledRequests) {
  TTestModule module;
  module.AddLogged("Item", "/a");
  int afterRuns = 0;
  module.AfterDispatch = [&](web::TCustomWebDispatcher&, hosting::TWebRequest&,
                             hosting::TWebResponse&, bool& handled) {
    // Runs once for "/a" and not at all for "/b", which nothing handles. It receives handled as
    // already true.
    ++afterRuns;
    EXPECT_TRUE(handled);
  };
  EXPECT_TRUE(module.Dispatch({"GET", "/a"}));
  EXPECT_FALSE(module.Dispatch({"GET", "/b"}));
  EXPECT_EQ(afterRuns, 1);
}

TEST(Dispatch, CurrentRequestAndModuleAreSetOnlyDuringDispatch) {
  TTestModule module;
  const hosting::TWebRequest* seenRequest = nullptr;
  web::TCustomWebDispatcher* seenModule = nullptr;
  web::TWebActionItem& item = module.Actions().Add("Item");
  item.SetPathInfo("/a");
  item.OnAction = [&](web::TWebActionItem&, hosting::TWebRequest&, hosting::TWebResponse&, bool&) {
    seenRequest = module.Request();
    seenModule = web::CurrentWebModule();
    // Throwing from inside the action proves that the current request, response and module are
    // cleared on the exception path too, and not only after a normal return.
    throw hosting::EWebError("boom");
  };
  TExchange exchange({"GET", "/a"});
  EXPECT_THROW(module.DispatchRequest(exchange.Request, exchange.Response), hosting::EWebError);
  EXPECT_EQ(seenRequest, &exchange.Request);
  EXPECT_EQ(seenModule, &module);
  EXPECT_EQ(module.Request(), nullptr);
  EXPECT_EQ(module.Response(), nullptr);
  EXPECT_EQ(web::CurrentWebModule(), nullptr);
}

TEST(Dispatch, DispatchListFollowsCreationOrderAndProducersKnowTheirModule) {
  TTestModule module;
  auto& first = module.Create<TRecordingComponent>("One", module.Log, "/*");
  // Created between the two components but takes no slot in the dispatch list, since it does not
  // implement IWebDispatch. It is still linked to the module and can be found by name in any case.
  auto& producer = module.Create<TTextProducer>("Page", "x");
  auto& second = module.Create<TRecordingComponent>("Two", module.Log, "/*");
  // Has to be an ASSERT, because the indexing that follows would run past the end of a shorter
  // list.
  ASSERT_EQ(module.DispatchList().size(), 2u);
  EXPECT_EQ(module.DispatchList()[0], &first);
  EXPECT_EQ(module.DispatchList()[1], &second);
  EXPECT_EQ(producer.Dispatcher(), &module);
  EXPECT_EQ(module.FindComponent("page"), &producer);
}

} // namespace

/*
 * Drives the complete web module with made-up requests and checks which answer each path, method
 * and client address gets. The fixture writes two small templates into a scratch directory and
 * owns a module with default settings; tests that need other settings build a second module beside
 * it. A helper sends a request through dispatch and copies out what the tests compare. A page is
 * left unsent in the response after dispatch, whereas a redirect has already been sent, and many
 * checks rely on that difference. Templates are read for every page, so a test can rewrite one
 * after the module exists.
 */
#include "app/Unit2.h"

#include <string>

#include <gtest/gtest.h>

#include "WebTestSupport.h"

namespace {

using webtest::TExchange;
using webtest::TRequestDesc;

// What the link tag of the home page expands to for a local client; for a remote one it expands to
// nothing.
const char* const Link =
    "<div><a href=\"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";

class WebModule2Test : public testing::Test {
protected:
  // The members are already built when these files are written. That works because the producers
  // open their templates when a page is asked for, not when the module is constructed.
  WebModule2Test() {
    FDir.Write("templates/ReverseString.html", "home[<#serverfunctioninvoker>]");
    FDir.Write("templates/ServerFunctionInvoker.html", "tests");
  }

  // Holds copies of the response's values, since the request and response end with the helper that
  // made them.
  struct TAnswer {
    bool Handled;
    bool Sent;
    int Status;
    std::string Content;
    std::string Location;
  };

  TAnswer Ask(const TRequestDesc& desc) { return Ask(FModule, desc); }
  // Static, so that it can serve a module other than the fixture's. Such a module still finds the
  // templates of the fixture's directory.
  static TAnswer Ask(web::TWebModule2& module, const TRequestDesc& desc) {
    TExchange exchange(desc);
    // Dispatch has to finish before the response is read, so its result is kept in a variable
    // first.
    const bool handled = module.DispatchRequest(exchange.Request, exchange.Response);
    return {handled, exchange.Response.Sent(), exchange.Response.StatusCode(),
            webtest::BodyOf(exchange.Response), exchange.Response.Location};
  }

  // Declared before the module, so the directory exists while the module is built and is removed
  // after the module is gone.
  webtest::TScratchDirectory FDir;
  web::TWebModule2 FModule;
};

struct TRouteCase {
  const char* Name;
  const char* Method;
  const char* Path;
  const char* RemoteAddr;
  const char* Content; // null: a redirect to "/"
};

const TRouteCase RouteCases[] = {
    {"Root", "GET", "/", "127.0.0.1", "home[LINK]"},
    {"EmptyPath", "GET", "", "127.0.0.1", "home[LINK]"},
    {"ReverseString", "GET", "/ReverseString", "127.0.0.1", "home[LINK]"},
    {"ReverseStringAnyCase", "GET", "/REVERSESTRING", "127.0.0.1", "home[LINK]"},
    {"PostToRoot", "POST", "/", "127.0.0.1", "home[LINK]"},
    {"DeleteToRoot", "DELETE", "/", "127.0.0.1", "home[LINK]"},
    {"HeadToRoot", "HEAD", "/", "127.0.0.1", "home[LINK]"},
    {"RemoteRootHasNoLink", "GET", "/", "192.168.1.5", "home[]"},
    {"TestPageForLocalClient", "GET", "/ServerFunctionInvoker", "127.0.0.1", "tests"},
    {"TestPageForIPv6Loopback", "GET", "/serverfunctioninvoker", "0:0:0:0:0:0:0:1", "tests"},
    {"TestPageRedirectsRemoteClient", "GET", "/ServerFunctionInvoker", "127.0.0.2", nullptr},
    {"TrailingSlashRedirects", "GET", "/ReverseString/", "127.0.0.1", nullptr},
    {"UnknownPathRedirects", "GET", "/nothing", "127.0.0.1", nullptr},
    {"PostToUnknownPathRedirects", "POST", "/nothing", "127.0.0.1", nullptr},
    // The API description answers GET and HEAD only; everything else still redirects.
    {"PostToOpenAPIRedirects", "POST", "/openapi.json", "127.0.0.1", nullptr},
    {"OpenAPIWithSlashRedirects", "GET", "/openapi.json/", "127.0.0.1", nullptr},
    {"OpenAPIElsewhereRedirects", "GET", "/js/openapi.json", "127.0.0.1", nullptr},
};

// The fixture supplies the module and the second base supplies the table row; a parameterized test
// needs both.
class WebModule2Route : public WebModule2Test, public testing::WithParamInterface<TRouteCase> {};

TEST_P(WebModule2Route, AnswersByTheFixedOrder) {
  const TRouteCase& c = GetParam();
  const TAnswer answer = Ask({c.Method, c.Path, c.RemoteAddr});
  EXPECT_TRUE(answer.Handled);
  if (c.Content) {
    std::string expected = c.Content;
    // Rows with "home[]" or "tests" hold no placeholder and are compared as they stand.
    if (const size_t at = expected.find("LINK"); at != std::string::npos)
      expected.replace(at, 4, Link);
    EXPECT_FALSE(answer.Sent);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Content, expected);
  } else {
    EXPECT_TRUE(answer.Sent);
    EXPECT_EQ(answer.Status, 302);
    EXPECT_EQ(answer.Location, "/");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WebModule2Route, testing::ValuesIn(RouteCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WebModule2Test, OpenAPIDescriptionIsMadeFromTheModulesMetadata) {
  for (const char* method : {"GET", "HEAD"}) {
    // A remote address is used on purpose: unlike the test page, the description is not limited to
    // local clients. The capitals in the path show that its case does not matter.
    TExchange exchange({method, "/OpenAPI.json", "192.168.1.5"});
    EXPECT_TRUE(FModule.DispatchRequest(exchange.Request, exchange.Response));
    EXPECT_EQ(exchange.Response.StatusCode(), 200) << method;
    EXPECT_EQ(exchange.Response.ContentType(), "application/json") << method;
    EXPECT_EQ(exchange.Response.Charset(), "utf-8") << method;
    const std::string text = webtest::BodyOf(exchange.Response);
    // The quote marks around this method name belong to the path, where they are written as %22.
    EXPECT_NE(text.find("\"/TServerMethods1/%22ReverseString%22\""), std::string::npos);
    EXPECT_NE(text.find("\"/DSAdmin/GetPlatformName\""), std::string::npos);
    EXPECT_EQ(text.find("DSMetadata"), std::string::npos);
    // The built-in class's calls that always refuse are left out; the channel calls that
    // work are there.
    EXPECT_EQ(text.find("ConnectClientChannel"), std::string::npos);
    EXPECT_EQ(text.find("NotifyObject"), std::string::npos);
    EXPECT_NE(text.find("\"/DSAdmin/ConsumeClientChannel/{ChannelName}"), std::string::npos);
    EXPECT_NE(text.find("\"title\": \"restdesk\""), std::string::npos);
  }

  // The proxy's method masks shape the description too.
  web::TWebModule2::TSettings settings;
  // The mask must be set before the module is built from the settings. "Echo*" takes out
  // EchoString and leaves ReverseString, which shows that the rest of the class survives.
  settings.DSProxyGenerator1.ExcludeMethods = "Echo*";
  web::TWebModule2 module(settings);
  const TAnswer answer = Ask(module, {"GET", "/openapi.json"});
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Content.find("EchoString"), std::string::npos);
  EXPECT_NE(answer.Content.find("ReverseString"), std::string::npos);
}

TEST_F(WebModule2Test, DocsPageOnlyWhenTheProgramAsksForIt) {
  // Off by default: /docs is an unknown path, redirected like any other.
  EXPECT_EQ(Ask(FModule, {"GET", "/docs"}).Status, 302);

  web::TWebModule2::TSettings settings;
  settings.DocsPage = true;
  // The angle brackets test escaping: in the page's title they must come out as &lt; and &gt;.
  settings.DSProxyGenerator1.ProgramTitle = "shop <test>";
  web::TWebModule2 module(settings);
  // Here a trailing slash is accepted, unlike for /openapi.json/.
  for (const char* path : {"/docs", "/DOCS/"}) {
    const TAnswer answer = Ask(module, {"GET", path});
    // The page's files come beside the program; a test binary has none, and says so.
    if (answer.Status == 404) {
      EXPECT_NE(answer.Content.find("docs/swagger-ui-bundle.js is missing"), std::string::npos);
      continue;
    }
    EXPECT_EQ(answer.Status, 200) << path;
    EXPECT_NE(answer.Content.find("<title>shop &lt;test&gt; API</title>"), std::string::npos);
    EXPECT_NE(answer.Content.find("url: \"/openapi.json\""), std::string::npos);
    // An absolute address of any outside resource would contain this text, so its absence from the
    // whole page is enough.
    EXPECT_EQ(answer.Content.find("http"), std::string::npos) << "the page loads from elsewhere";
  }
  // Turning the page on does not open it to other methods; a POST still ends in the redirect.
  EXPECT_EQ(Ask(module, {"POST", "/docs"}).Status, 302);
}

TEST_F(WebModule2Test, OnlyTheThreeLoopbackTextsAreLocal) {
  struct TCase {
    const char* Address;
    bool Local;
  } cases[] = {
      {"127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::1", true},
      {"127.0.0.2", false},
      {"0:0:0:0:0:FFFF:7F00:1", false},
      {"0:0:0:0:0:ffff:7f00:1", false},
      {"::ffff:127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1 ", false},
      {"", false},
  };
  // Alternating clients on one instance also shows the verdict is made per request.
  for (const TCase& c : cases) {
    EXPECT_EQ(Ask({"GET", "/", c.Address}).Content,
              c.Local ? std::string("home[") + Link + "]" : "home[]")
        << c.Address;
    // A sent response means the redirect, so for the test page it must be the opposite of being
    // local.
    EXPECT_EQ(Ask({"GET", "/ServerFunctionInvoker", c.Address}).Sent, !c.Local) << c.Address;
  }
}

// Tag names are matched without regard to case, so "HOST" and "Port" give the same values as their
// lower-case forms. The template's first tag expands to nothing, hence the leading bar, and the
// unknown "hostname" leaves the two bars near the end side by side.
TEST_F(WebModule2Test, TagsComeFromRequestAndConfiguration) {
  FDir.Write("templates/ReverseString.html",
             "<#urlpath>|<#port>|<#host>|<#classname>|<#loginrequired>|<#serverfunctionsjs>|"
             "<#HOST>|<#hostname>|<#Port>");
  EXPECT_EQ(Ask({"GET", "/", "127.0.0.1", "example.test:81"}).Content,
            "|81|example.test|TServerMethods1|false|/js/serverfunctions.js|example.test||81");
  // Without a port in "Host" the connection's own port stands in.
  EXPECT_EQ(Ask({"GET", "/", "127.0.0.1", "example.test"}).Content,
            "|8080|example.test|TServerMethods1|false|/js/serverfunctions.js|example.test||8080");
}

// The host comes from the client and lands both in an attribute and in running text. An unescaped
// double quote would end the title attribute and let "onclick" become an attribute of its own. In
// "[::1]:81" only the part after the bracket is the port, so the colons of the address survive.
TEST_F(WebModule2Test, RequestValuesAreWrittenAsText) {
  FDir.Write("templates/ReverseString.html", "<p title=\"<#host>\"><#host></p>");
  const struct {
    const char* host;
    const char* page;
  } rows[] = {
      {"example.test:81", "<p title=\"example.test\">example.test</p>"},
      {"[::1]:81", "<p title=\"[::1]\">[::1]</p>"},
      {"<b>x</b>", "<p title=\"&lt;b&gt;x&lt;/b&gt;\">&lt;b&gt;x&lt;/b&gt;</p>"},
      {"a\"onclick='x'&y",
       "<p title=\"a&quot;onclick=&#39;x&#39;&amp;y\">a&quot;onclick=&#39;x&#39;&amp;y</p>"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Ask({"GET", "/", "127.0.0.1", row.host}).Content, row.page) << row.host;
}

// The clock may move on while the page is made, so it is read before and after. If one second
// passes in between, the page shows one of the two texts; comparing with a single reading would
// fail now and then.
TEST_F(WebModule2Test, ServerTimeIsTheLocalTimeNow) {
  FDir.Write("templates/ReverseString.html", "<#servertime>");
  const std::string before = web::ServerTimeNow();
  const std::string page = Ask({"GET", "/"}).Content;
  const std::string after = web::ServerTimeNow();
  EXPECT_FALSE(page.empty());
  EXPECT_TRUE(page == before || page == after) << page;
}

TEST_F(WebModule2Test, ProducerErrorLeavesDispatch) {
  // The fixture has written this file, so it is taken away again to make the producer fail.
  std::filesystem::remove(FDir.Path() + "/templates/ReverseString.html");
  TExchange exchange({"GET", "/"});
  try {
    FModule.DispatchRequest(exchange.Request, exchange.Response);
    FAIL() << "no error";
  } catch (const hosting::EWebError& error) {
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix. The system's reason that follows is left open.
    EXPECT_EQ(
        std::string(error.what())
            .rfind("Cannot open file \"" + FDir.Path() + "/templates/ReverseString.html\". ", 0),
        0u)
        << error.what();
  }
  // The error must leave the response unsent, so that the caller can still answer with an error of
  // its own.
  EXPECT_FALSE(exchange.Response.Sent());
}

// The order of the actions matters to other code here: the test that removes the test page relies
// on its being at index 1. The two template names differ in the case of their directory, yet both
// are found in "templates" because file lookup ignores case.
TEST_F(WebModule2Test, ModuleIsBuiltFromItsTable) {
  ASSERT_EQ(FModule.Actions().Count(), 3u);
  const web::TWebActionItem& reverse = FModule.Actions()[0];
  EXPECT_EQ(reverse.Name(), "ReverseStringAction");
  EXPECT_EQ(reverse.Producer(), &FModule.ReverseString());
  EXPECT_EQ(reverse.PathInfo(), "/ReverseString");
  EXPECT_EQ(FModule.Actions()[1].Producer(), &FModule.ServerFunctionInvoker());
  EXPECT_TRUE(FModule.Actions()[2].Default());
  EXPECT_EQ(FModule.ServerFunctionInvoker().HTMLFile, "Templates\\ServerFunctionInvoker.html");
  EXPECT_EQ(FModule.ReverseString().HTMLFile, "templates\\ReverseString.html");
  EXPECT_EQ(FModule.ReverseString().Dispatcher(), &FModule);
}

TEST_F(WebModule2Test, WithoutTestPageActionTheHookDoesNothing) {
  web::TWebModule2::TSettings settings;
  // Removes the test page's action, leaving the home page and the default one.
  settings.Actions.erase(settings.Actions.begin() + 1);
  web::TWebModule2 module(settings);
  const TAnswer answer = Ask(module, {"GET", "/ServerFunctionInvoker"});
  // Without its action the path is like any unknown one and is redirected, while the link on the
  // home page stays.
  EXPECT_TRUE(answer.Sent);
  EXPECT_EQ(answer.Location, "/");
  EXPECT_EQ(Ask(module, {"GET", "/", "127.0.0.1"}).Content, std::string("home[") + Link + "]");
}

} // namespace

TEST_F(WebModule2Test, LoginIsRequiredOnceAManagerIsSet) {
  web::TWebModule2::TSettings settings;
  settings.DSServer1.Name = "LoginServer1";
  // The manager is optional in the settings; giving it a value, even one with default contents, is
  // what makes the module create it.
  settings.DSAuthenticationManager1 = server::TDSAuthenticationManager::TSettings{};
  web::TWebModule2 module(settings);
  ASSERT_NE(module.DSAuthenticationManager1(), nullptr);
  // The dispatcher must refer to the very object the module owns, so addresses are compared.
  EXPECT_EQ(module.DSHTTPWebDispatcher1().AuthenticationManager(),
            module.DSAuthenticationManager1());
  FDir.Write("templates/ReverseString.html", "<#loginrequired>");
  EXPECT_EQ(Ask(module, {"GET", "/"}).Content, "true");
  // The fixture's module reads the same template but has no manager, which ties the value to the
  // module and not to the page.
  EXPECT_EQ(Ask({"GET", "/"}).Content, "false");
}

TEST_F(WebModule2Test, HiddenAdministrativeClassesKeepOnlyWhatTheTestPageReads) {
  web::TWebModule2::TSettings settings;
  settings.DSServer1.Name = "HiddenServer1";
  settings.DSServer1.HideDSAdmin = true;
  web::TWebModule2 module(settings);
  const struct {
    const char* path;
    int status;
  } calls[] = {
      {"/ds/rest/DSAdmin/GetPlatformName", 500},
      {"/ds/rest/DSAdmin/ListClasses", 500},
      {"/ds/rest/DSAdmin/ClearResources", 500},
      {"/ds/rest/DSMetadata/GetDatabase", 500},
      {"/ds/rest/DSAdmin/DescribeMethod/TServerMethods1.EchoString", 200},
      {"/ds/rest/TServerMethods1/EchoString/x", 200},
  };
  for (const auto& call : calls) {
    const TAnswer answer = Ask(module, {"GET", call.path});
    EXPECT_EQ(answer.Status, call.status) << call.path << ": " << answer.Content;
  }
  // Describing a hidden method is not an error: the name comes back with null in place of a
  // description.
  EXPECT_EQ(Ask(module, {"GET", "/ds/rest/DSAdmin/DescribeMethod/DSAdmin.ListClasses"}).Content,
            R"({"result":[{"DSAdmin.ListClasses":null}]})");

  const std::string description = Ask(module, {"GET", "/openapi.json"}).Content;
  EXPECT_EQ(description.find("GetPlatformName"), std::string::npos);
  EXPECT_NE(description.find("EchoString"), std::string::npos);
  // The browser files beside the program were written for every class: the module
  // answers with what it exposes instead.
  for (const char* file : {"js/serverfunctions.js", "js/serverfunctions.module.js"}) {
    // Plants a file containing a name that must not appear. If the module served the file from
    // disk, the search for that name below would find it.
    FDir.Write(file, "ListClasses");
    const TAnswer answer = Ask(module, {"GET", std::string("/") + file});
    EXPECT_EQ(answer.Status, 200) << file;
    EXPECT_EQ(answer.Content.find("ListClasses"), std::string::npos) << file;
    EXPECT_NE(answer.Content.find("DescribeMethod"), std::string::npos) << file;
    EXPECT_NE(answer.Content.find("EchoString"), std::string::npos) << file;
    // Made once: a second request gets the same script, the one for its own name.
    EXPECT_EQ(Ask(module, {"GET", std::string("/") + file}).Content, answer.Content) << file;
  }
  // Shown in full otherwise.
  EXPECT_NE(Ask({"GET", "/openapi.json"}).Content.find("GetPlatformName"), std::string::npos);
}

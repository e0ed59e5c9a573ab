// A REST dispatcher with an authentication manager, and classes and methods closed to
// some roles, on the wire.

#include <gtest/gtest.h>

#include <regex>

#include "server/AuthenticationManager.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/SessionManager.h"
#include "support/BridgeTesting.h"
#include "support/WebTesting.h"
#include "web/WebModule.h"

namespace server {
namespace {

class TStaffMethods : public hosting::TComponent {
public:
  std::u16string Echo(std::u16string Value) { return Value; }
  std::u16string Payroll() { return u"paid"; }
  std::u16string Canteen() { return u"lunch"; }

  // [roles]
  static const TServerClass& ServerClass() {
    using T = TStaffMethods;
    static const TServerClass Class = DeclareServerClass<T>("TStaffMethods", "StaffUnit")
                                          .ClassRoles({"staff", "hr"}, {"suspended"})
                                          .Method<&T::Echo>("Echo", "Value")
                                          .Method<&T::Payroll>("Payroll")
                                          .Roles({"hr"})
                                          .Method<&T::Canteen>("Canteen")
                                          .Roles({}, {"visitor"});
    return Class;
  }
  // [/roles]
};

// Basic users ann (staff), bob (hr), sue (staff, suspended), vic (staff, visitor); the
// token "t0ken" names bob.
// [manager]
TDSAuthenticationManager::TSettings Users() {
  TDSAuthenticationManager::TSettings settings;
  settings.OnUserAuthenticate = [](const std::string& user, const std::string& password,
                                   const hosting::TWebRequest&, std::vector<std::string>& roles) {
    if (password != "pw")
      return false;
    if (user == "ann")
      roles = {"staff"};
    else if (user == "bob")
      roles = {"hr"};
    else if (user == "sue")
      roles = {"staff", "suspended"};
    else if (user == "vic")
      roles = {"staff", "visitor"};
    else
      return false;
    return true;
  };
  settings.OnTokenAuthenticate = [](std::string_view, std::string_view token,
                                    const hosting::TWebRequest&, std::string& user,
                                    std::vector<std::string>& roles) {
    if (token != "t0ken")
      return false;
    user = "bob";
    roles = {"hr"};
    return true;
  };
  return settings;
}
// [/manager]

// A module with its own host serving TStaffMethods under /ds; with a manager when
// WithManager.
template <bool WithManager> class TStaffModule : public web::TWebModule {
public:
  TStaffModule() {
    auto& host = CreateComponent<TDSServer>(TDSServer::TSettings{.Name = "StaffServer"});
    // [link]
    TDSHTTPWebDispatcher::TSettings dispatcher;
    dispatcher.Server = &host;
    if (WithManager)
      dispatcher.AuthenticationManager = &CreateComponent<TDSAuthenticationManager>(Users());
    CreateComponent<TDSHTTPWebDispatcher>(dispatcher);
    // [/link]
    CreateComponent<TDSServerClass>(TDSServerClass::TSettings{
        .Name = "StaffClass",
        .Server = &host,
        .OnGetClass = [](TDSServerClass&, const TServerClass*& serverClass) {
          serverClass = &TStaffMethods::ServerClass();
        }});
    DoCreate();
  }
};

hosting::THTTPWebBridge::TSettings TakingBearer() {
  auto settings = webtesting::TTestServer::DefaultSettings();
  // [schemes]
  settings.AuthSchemes = {"Bearer"};
  // [/schemes]
  return settings;
}

// base64 of "user:pw"
std::string Basic(const std::string& user) {
  const std::map<std::string, std::string> known = {
      {"ann", "YW5uOnB3"}, {"bob", "Ym9iOnB3"},           {"sue", "c3VlOnB3"},
      {"vic", "dmljOnB3"}, {"ann:wrong", "YW5uOndyb25n"}, {"", "OnB3"}};
  return "Authorization: Basic " + known.at(user) + "\r\n";
}

std::string SessionOf(const webtesting::TReply& reply) {
  std::smatch match;
  const std::string pragma = reply.Header("Pragma");
  return std::regex_search(pragma, match, std::regex(R"(dssession=([0-9.]+),)")) ? match[1].str()
                                                                                 : "";
}

class Authentication : public ::testing::Test {
protected:
  webtesting::TReply Send(const std::string& target, const std::string& headers = "",
                          const std::string& method = "GET", const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
    if (method == "POST")
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return webtesting::ParseReply(FServer.Exchange(request + "\r\n" + body));
  }

  webtesting::TTestServer FServer{hosting::WebModuleClassOf<TStaffModule<true>>(), TakingBearer()};
};

TEST_F(Authentication, NewSessionsNeedCredentialsTheManagerAccepts) {
  const size_t sessionsBefore = TDSSessionManager::Instance().SessionCount();
  const auto none = Send("/ds/rest/TStaffMethods/Echo/hi");
  EXPECT_EQ(none.StatusCode, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate"), R"(Basic realm="REST")");
  EXPECT_EQ(none.Body, R"({"error":"Authentication required"})");
  EXPECT_EQ(none.Header("Pragma"), "");

  const auto wrong = Send("/ds/rest/TStaffMethods/Echo/hi", Basic("ann:wrong"));
  EXPECT_EQ(wrong.StatusCode, 403);
  EXPECT_EQ(wrong.Header("WWW-Authenticate"), "");
  EXPECT_EQ(wrong.Body, R"({"error":"The user name or the password is not accepted"})");

  const auto noUser = Send("/ds/rest/TStaffMethods/Echo/hi", Basic(""));
  EXPECT_EQ(noUser.StatusCode, 401) << "a password without a user name is asked again";

  const auto badToken = Send("/ds/rest/TStaffMethods/Echo/hi", "Authorization: Bearer nope\r\n");
  EXPECT_EQ(badToken.StatusCode, 401);
  EXPECT_EQ(TDSSessionManager::Instance().SessionCount(), sessionsBefore)
      << "refused credentials open no session";

  const auto json = Send("/ds/json", "", "POST", R"([{"execute":{"TStaffMethods.Echo":["x"]}}])");
  EXPECT_EQ(json.StatusCode, 401) << "the json context opens sessions too";
}

TEST_F(Authentication, AcceptedSessionKeepsUserAndRolesWithoutCredentials) {
  const auto first = Send("/ds/rest/TStaffMethods/Echo/hi", Basic("ann"));
  ASSERT_EQ(first.StatusCode, 200) << first.Body;
  EXPECT_EQ(first.Body, R"({"result":["hi"]})");
  const std::string id = SessionOf(first);
  const auto session = TDSSessionManager::Instance().GetSession(id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->UserName(), "ann");
  EXPECT_EQ(session->UserRoles(), std::vector<std::string>{"staff"});

  const auto again = Send("/ds/rest/TStaffMethods/Echo/again", "Pragma: dssession=" + id + "\r\n");
  EXPECT_EQ(again.StatusCode, 200) << "the session is the credential from then on";
  const auto expired = Send("/ds/rest/TStaffMethods/Echo/x", "Pragma: dssession=1.2.3\r\n");
  EXPECT_EQ(expired.StatusLine, "HTTP/1.1 403 Session has expired");
}

TEST_F(Authentication, BearerTokenReachesTheManager) {
  const auto reply = Send("/ds/rest/TStaffMethods/Payroll", "Authorization: Bearer t0ken\r\n");
  EXPECT_EQ(reply.StatusCode, 200) << reply.Body;
  EXPECT_EQ(reply.Body, R"({"result":["paid"]})");
  EXPECT_EQ(TDSSessionManager::Instance().GetSession(SessionOf(reply))->UserName(), "bob");
}

TEST_F(Authentication, RolesOfClassAndMethodDecideEachCall) {
  const struct {
    const char* user;
    const char* method;
    int status;
  } cases[] = {
      {"ann", "Echo/x", 200},  {"ann", "Payroll", 403},
      {"bob", "Payroll", 200}, {"sue", "Echo/x", 403}, // denied on the class
      {"vic", "Canteen", 403},                         // denied on the method
      {"vic", "Echo/x", 200},  {"ann", "Canteen", 200},
  };
  for (const auto& c : cases) {
    const auto reply = Send(std::string("/ds/rest/TStaffMethods/") + c.method, Basic(c.user));
    EXPECT_EQ(reply.StatusCode, c.status) << c.user << " " << c.method << ": " << reply.Body;
    if (c.status == 403) {
      const std::string alias = std::string("TStaffMethods.") +
                                std::string(c.method).substr(0, std::string(c.method).find('/'));
      EXPECT_EQ(reply.Body, R"({"error":"Not authorized to call )" + alias + R"("})");
    }
  }
  // A batch: the permitted call runs, the other is refused; one failure that is not a
  // refusal makes the batch a 500.
  const auto batch = Send("/ds/json", Basic("ann"), "POST",
                          R"([{"execute":{"TStaffMethods.Echo":["a"]}},)"
                          R"({"execute":{"TStaffMethods.Payroll":[]}}])");
  EXPECT_EQ(batch.StatusCode, 403);
  EXPECT_EQ(batch.Body,
            R"([{"result":["a"]},{"error":"Not authorized to call TStaffMethods.Payroll"}])");
  const auto mixed = Send("/ds/json", Basic("ann"), "POST",
                          R"([{"execute":{"TStaffMethods.Payroll":[]}},)"
                          R"({"execute":{"TStaffMethods.Missing":[]}}])");
  EXPECT_EQ(mixed.StatusCode, 500);
}

TEST_F(Authentication, ListingsShowTheRoles) {
  const auto classes = Send("/ds/rest/DSAdmin/GetServerClasses", Basic("ann"));
  EXPECT_NE(classes.Body.find(R"([null,"TStaffMethods","staff,hr,!suspended","Session"])"),
            std::string::npos)
      << classes.Body;
  const auto methods = Send("/ds/rest/DSAdmin/GetServerMethods", Basic("ann"));
  for (const char* row : {R"(["TStaffMethods.Echo","TStaffMethods","Echo",null])",
                          R"(["TStaffMethods.Payroll","TStaffMethods","Payroll","hr"])",
                          R"(["TStaffMethods.Canteen","TStaffMethods","Canteen","!visitor"])"})
    EXPECT_NE(methods.Body.find(row), std::string::npos) << row << " in " << methods.Body;
}

TEST(AuthenticationOff, WithoutAManagerBearerStillLosesItsConnectionAndRolesStillHold) {
  webtesting::TTestServer server(hosting::WebModuleClassOf<TStaffModule<false>>());
  EXPECT_EQ(server.Exchange("GET /ds/rest/TStaffMethods/Echo/x HTTP/1.1\r\nHost: x\r\n"
                            "Authorization: Bearer t0ken\r\n\r\n"),
            "");
  const auto reply = webtesting::ParseReply(
      server.Exchange("GET /ds/rest/TStaffMethods/Echo/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(reply.StatusCode, 403) << "a session without roles cannot call a class that needs one";
}

TEST(RoleRule, PermitsAndText) {
  const TRoleRule open;
  EXPECT_TRUE(open.Permits({}));
  EXPECT_EQ(open.Text(), "");
  const TRoleRule rule{{"a", "b"}, {"x"}};
  EXPECT_FALSE(rule.Permits({}));
  EXPECT_TRUE(rule.Permits({"b"}));
  EXPECT_FALSE(rule.Permits({"b", "x"})) << "a denied role wins";
  EXPECT_FALSE(rule.Permits({"A"})) << "roles are compared exactly";
  EXPECT_EQ(rule.Text(), "a,b,!x");
  EXPECT_EQ((TRoleRule{{}, {"x", "y"}}).Text(), "!x,!y");
}

} // namespace
} // namespace server

// What a service built on the library answers: statuses its methods choose, arguments
// that do not convert, and the statuses its interface description lists.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "hosting/WebRequestHandler.h"
#include "proxy/MetaDataProvider.h"
#include "proxy/OpenAPIProxyWriter.h"
#include "proxy/ProxyGenerator.h"
#include "support/ServiceMethods.h"
#include "support/WebTesting.h"

namespace server {
namespace {

using servicetest::TServiceMethods;
using servicetest::TServiceModule;
using webtesting::TReply;

template <class Module> class TServiceClient {
public:
  TServiceClient() { FHandler.SetWebModuleClass(hosting::WebModuleClassOf<Module>()); }

  TReply Send(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& headers = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
    if (method == "POST" || method == "PUT")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    webtesting::TRecordingSink sink;
    hosting::TWebRequest request = webtesting::MakeRequest(raw);
    hosting::TWebResponse response(request, &sink);
    FHandler.HandleRequest(request, response);
    return webtesting::ParseReply(sink.Finish(response));
  }

private:
  hosting::TWebRequestHandler FHandler;
};

TEST(ServiceReplies, MethodsChooseTheirStatus) {
  TServiceClient<TServiceModule<false>> client;
  struct {
    const char* method;
    std::string target;
    std::string body;
    std::string statusLine;
    std::string content;
  } rows[] = {
      {"GET", "/ds/rest/TServiceMethods/Title/1", "", "HTTP/1.1 200 OK", R"({"result":["first"]})"},
      {"GET", "/ds/rest/TServiceMethods/Title/7", "", "HTTP/1.1 404 Not Found",
       R"({"error":"No item 7"})"},
      {"PUT", "/ds/rest/TServiceMethods/Title/1", R"("x")", "HTTP/1.1 409 Conflict",
       R"({"error":"Item 1 exists: x"})"},
      {"PUT", "/ds/rest/TServiceMethods/Title/2", R"("x")", "HTTP/1.1 503 Service Unavailable",
       R"({"error":"Store unavailable"})"},
      // Not an error status: the usual 500.
      {"PUT", "/ds/rest/TServiceMethods/Title/2", R"("teapot")",
       "HTTP/1.1 500 Internal Server Error", R"({"error":"Store unavailable"})"},
      // Without the opt-in an argument that does not convert stays 500.
      {"GET", "/ds/rest/TServiceMethods/Title/abc", "", "HTTP/1.1 500 Internal Server Error",
       R"({"error":"Cannot convert JSON value \"abc\" input into Integer"})"},
  };
  for (const auto& row : rows) {
    const TReply reply = client.Send(row.method, row.target, row.body);
    EXPECT_EQ(reply.StatusLine, row.statusLine) << row.target << " " << row.body;
    EXPECT_EQ(reply.Body, row.content) << row.target << " " << row.body;
    EXPECT_NE(reply.Header("Pragma"), "") << "a chosen status keeps the session header";
  }
}

TEST(ServiceReplies, BatchKeepsItsOwnStatusRule) {
  TServiceClient<TServiceModule<false>> client;
  const TReply reply = client.Send(
      "POST", "/ds/json",
      R"([{"execute":{"TServiceMethods.Title":[1]}},{"execute":{"TServiceMethods.Title":[9]}}])");
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_EQ(reply.Body, R"([{"result":["first"]},{"error":"No item 9"}])");
  // A lone entry in a batch is still a batch.
  EXPECT_EQ(client.Send("POST", "/ds/json", R"([{"execute":{"TServiceMethods.Title":[9]}}])")
                .StatusCode,
            500);
}

TEST(ServiceReplies, OptInAnswersBadArgumentsWith400) {
  TServiceClient<TServiceModule<true>> client;
  struct {
    std::string target;
    int status;
  } rows[] = {
      {"/ds/rest/TServiceMethods/Title/abc", 400},
      {"/ds/rest/TServiceMethods/Title/1.5", 400},
      {"/ds/rest/TServiceMethods/Title/99999999999", 400},
      {"/ds/rest/TServiceMethods/Title/3", 404},
      // Too many arguments or an unknown method are no conversion: 500 as before.
      {"/ds/rest/TServiceMethods/Title/1/2/3", 500},
      {"/ds/rest/TServiceMethods/Nothing", 500},
  };
  for (const auto& row : rows)
    EXPECT_EQ(client.Send("GET", row.target).StatusCode, row.status) << row.target;
  const TReply reply = client.Send("GET", "/ds/rest/TServiceMethods/Title/abc");
  EXPECT_EQ(reply.Body, R"({"error":"Cannot convert JSON value \"abc\" input into Integer"})");
}

TEST(ServiceReplies, DescriptionListsDeclaredAnswers) {
  TDSServer host{TDSServer::TSettings{.Name = "DescribedServer", .AutoStart = false}};
  TDSServerClass registration(TDSServerClass::TSettings{
      .Name = "DescribedClass",
      .OnGetClass = [](TDSServerClass&, const TServerClass*& serverClass) {
        serverClass = &TServiceMethods::ServerClass();
      }});
  registration.SetServer(&host);
  host.Start();
  proxy::TDSServerMetaDataProvider provider;
  provider.SetServer(&host);
  proxy::TDSProxyGeneratorSettings settings;
  settings.Writer = proxy::OpenAPIWriterName;
  settings.ExcludeClasses = "DSMetadata,DSAdmin";
  settings.MetaDataProvider = &provider;
  const auto document = nlohmann::json::parse(proxy::TDSProxyGenerator(settings).WriteText());
  const auto& paths = document["paths"];
  const auto& title = paths["/ds/rest/TServiceMethods/Title/{Id}"]["get"]["responses"];
  EXPECT_EQ(title["404"]["description"],
            "No item with that id (Also when the path does not start with the ds context.)");
  EXPECT_EQ(title["404"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Error");
  EXPECT_EQ(title["409"]["$ref"], "#/components/responses/Conflict");
  const auto& accept = paths["/ds/rest/TServiceMethods/Title"]["put"]["responses"];
  EXPECT_EQ(accept["503"]["description"], "The store is unavailable");
  EXPECT_TRUE(accept["409"]["description"].get<std::string>().starts_with("The item exists"));
}

} // namespace
} // namespace server

// What a service built on the library answers: statuses its methods choose, arguments
// that do not convert, and the statuses its interface description lists.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hosting/WebRequestHandler.h"
#include "proxy/MetaDataProvider.h"
#include "proxy/OpenAPIProxyWriter.h"
#include "proxy/ProxyGenerator.h"
#include "support/BridgeTesting.h"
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
    // Extra headers must be finished lines ending in CR LF, because they are pasted directly in
    // front of the blank line that closes the header block.
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
    // These two get a length even for an empty body. Other methods are sent without one, so their
    // body has to stay empty.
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

// The id comes from the path, and a PUT body adds the next argument as a JSON string: Title/1 with
// "x" fails as "Item 1 exists: x". "Store unavailable" comes with 503 in one row and 500 in
// another, so the status travels beside the message and is not derived from it.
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
      // A status the host's table does not name gets its standard phrase.
      {"PUT", "/ds/rest/TServiceMethods/Title/2", R"("full")", "HTTP/1.1 422 Unprocessable Content",
       R"({"error":"Text too long"})"},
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

// In a batch the methods' own statuses are not used: a missing item is 404 as a single call, yet
// the batch answers 500. The entries keep their order, and a failed one does not remove the result
// before it.
TEST(ServiceReplies, BatchKeepsItsOwnStatusRule) {
  TServiceClient<TServiceModule<false>> client;
  const TReply reply = client.Send(
      "POST", "/ds/json",
      R"([{"execute":{"TServiceMethods.Title":[1]}},{"execute":{"TServiceMethods.Title":[9]}}])");
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_EQ(reply.Body, R"([{"result":["first"]},{"error":"No item 9"}])");
  // A lone entry in a batch is still a batch.
  EXPECT_EQ(
      client.Send("POST", "/ds/json", R"([{"execute":{"TServiceMethods.Title":[9]}}])").StatusCode,
      500);
}

// The true in the module's type switches the opt-in on. "abc" is no number, 1.5 is not whole and
// 99999999999 is beyond a 32-bit integer (at most 2147483647), so these answer 400. Id 3 converts,
// and its 404 is then the method's own answer.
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
  // Automatic start is off because the class is attached afterwards; Start follows once the host
  // knows it.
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
  // On a const document operator[] cannot add a missing key, so the keys used below have to exist
  // in the generated text.
  const auto& paths = document["paths"];
  const auto& title = paths["/TServiceMethods/Title/{Id}"]["get"]["responses"];
  // Status 404 has two causes, the method's own and a wrong context in the path. The description
  // joins them, with the declared text first and the general one in brackets.
  EXPECT_EQ(title["404"]["description"],
            "No item with that id (Also when the path does not start with the ds context.)");
  EXPECT_EQ(title["404"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/CallError");
  EXPECT_EQ(title["409"]["$ref"], "#/components/responses/Conflict");
  const auto& accept = paths["/TServiceMethods/Title"]["put"]["responses"];
  EXPECT_EQ(accept["503"]["description"], "The store is unavailable");
  EXPECT_TRUE(accept["409"]["description"].get<std::string>().starts_with("The item exists"));
}

TEST(ServiceStreams, ResultIsSentAsBytesWithTypeAndFileName) {
  TServiceClient<TServiceModule<false>> client;
  const TReply reply = client.Send("GET", "/ds/rest/TServiceMethods/Export/report");
  EXPECT_EQ(reply.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(reply.Header("Content-Disposition"), R"(attachment; filename="report.csv")");
  EXPECT_EQ(reply.Body, "id,text\n1,caf\xC3\xA9\n");
  // Counts bytes, not characters: 8 for the first line, 5 for "1,caf", 2 for the accented letter
  // and 1 for the line feed.
  EXPECT_EQ(reply.Header("Content-Length"), "16");
  EXPECT_NE(reply.Header("Pragma"), "");

  // A name that is not plain ASCII, or holds a quote, has an ASCII stand-in and its
  // UTF-8 form.
  EXPECT_EQ(client.Send("GET", "/ds/rest/TServiceMethods/Export/r%C3%A9sum%C3%A9%22")
                .Header("Content-Disposition"),
            R"(attachment; filename="r__sum___.csv"; filename*=UTF-8''r%C3%A9sum%C3%A9%22.csv)");
}

// As JSON a stream is an array of byte values, so "hi" is [104,105]. The substring converter takes
// a zero-based start and a count: o=1 with c=3 on "hello" gives "ell", and o=3 without a count
// runs to the end, "lo". An upload answers name, length, type and hex, so [0,255] ends in 00ff,
// while 256 is refused because it does not fit a byte.
TEST(ServiceStreams, JsonFlagBatchAndCacheKeepStreamsAsJson) {
  TServiceClient<TServiceModule<false>> client;
  struct {
    const char* method;
    std::string target;
    std::string body;
    std::string headers;
    std::string content;
  } rows[] = {
      {"GET", "/ds/rest/TServiceMethods/Pieces/hi?json=true", "", "", R"({"result":[[104,105]]})"},
      {"GET", "/ds/rest/TServiceMethods/Pieces/hi?json=0", "", "", "hi"},
      {"POST", "/ds/json", R"([{"execute":{"TServiceMethods.Pieces":["hi"]}}])", "",
       R"([{"result":[[104,105]]}])"},
      // A stream goes in as an array of bytes or as a string's UTF-8 bytes.
      {"POST", "/ds/json", R"([{"execute":{"TServiceMethods.updateUpload":["a",[0,255]]}}])", "",
       R"([{"result":["a:2:application\/octet-stream:00ff"]}])"},
      {"POST", "/ds/json", R"([{"execute":{"TServiceMethods.updateUpload":["a","\u00e9"]}}])", "",
       R"([{"result":["a:2:application\/octet-stream:c3a9"]}])"},
      {"POST", "/ds/json", R"([{"execute":{"TServiceMethods.updateUpload":["a",[256]]}}])", "",
       R"([{"error":"Cannot convert JSON value [256] input into TStream"}])"},
      // The substring converter counts bytes in a stream, sent or in JSON.
      {"GET", "/ds/rest/TServiceMethods/Pieces/hello?ss.o=1&ss.c=3", "", "", "ell"},
      {"GET", "/ds/rest/TServiceMethods/Pieces/hello?ss.o=3&json=true", "", "",
       R"({"result":[[108,111]]})"},
      {"GET", "/ds/rest/TServiceMethods/Pieces/hello?t.c=1", "", "",
       R"x("The output parameter (1) cannot be converted by the selected converter (t)")x"},
      // The caching builder keeps a stream in the session's cache.
      {"GET", "/ds/rest/TServiceMethods/Pieces/hi", "", "Accept: application/rest\r\n",
       R"({"result":["0\/0\/1"]})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(client.Send(row.method, row.target, row.body, row.headers).Body, row.content)
        << row.target << " " << row.body;
}

// The path arguments come first and the whole body fills the stream parameter. Upload/a/b
// therefore brings three inputs, a, b and the body, to a method that takes two, hence "2 out of
// 3". Without a Content-Type header the type is application/octet-stream.
TEST(ServiceStreams, StreamInputTakesTheBodyAsBytes) {
  TServiceClient<TServiceModule<false>> client;
  // The length is given because the text holds a zero byte; without it the string would end after
  // "PNG", at 4 bytes instead of 7.
  const std::string bytes("\x89PNG\0{[", 7);
  struct {
    std::string target;
    std::string body;
    std::string headers;
    int status;
    std::string content;
  } rows[] = {
      {"/ds/rest/TServiceMethods/Upload/pic", bytes, "Content-Type: image/png\r\n", 200,
       R"({"result":["pic:7:image\/png:89504e47007b5b"]})"},
      // JSON in the body is bytes too, not an argument.
      {"/ds/rest/TServiceMethods/Upload/j", R"({"_parameters":[1]})", "", 200,
       R"({"result":["j:19:application\/octet-stream:7b225f706172616d6574657273223a5b315d7d"]})"},
      {"/ds/rest/TServiceMethods/Upload", "x", "", 200,
       R"({"result":[":1:application\/octet-stream:78"]})"},
      {"/ds/rest/TServiceMethods/Upload/a/b", "x", "", 500,
       R"({"error":"Server method TServiceMethods.updateUpload consumed only 2 input parameters )"
       R"(out of 3. Decrease the call input parameters for a successful execution."})"},
      // A body that is no JSON is still the first fault of a method without stream input.
      {"/ds/rest/TServiceMethods/Title/1", "{x", "", 500,
       R"({"error":"Message content is not a valid JSON value."})"},
      {"/ds/rest/TServiceMethods/Nothing", "{x", "", 500,
       R"({"error":"Message content is not a valid JSON value."})"},
  };
  // In the last row both the body and the method name are wrong, and the error about the body
  // wins.
  for (const auto& row : rows) {
    const TReply reply = client.Send("POST", row.target, row.body, row.headers);
    EXPECT_EQ(reply.StatusCode, row.status) << row.target;
    EXPECT_EQ(reply.Body, row.content) << row.target;
  }
}

TEST(ServiceStreams, FileIsSentFromDiskOverTheWire) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("restdesk-stream-" + std::to_string(::getpid()) + ".bin");
  std::string bytes;
  // As 7 and 256 share no factor, the pattern runs through all 256 byte values, zero and line ends
  // included, so a reply treated as text on the way would not compare equal.
  for (int i = 0; i < 300000; ++i)
    bytes += static_cast<char>(i * 7);
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // server opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  webtesting::TTestServer server(hosting::WebModuleClassOf<TServiceModule<false>>());
  std::string target = "/ds/rest/TServiceMethods/File/";
  // Slashes inside the path are escaped, so it arrives as one argument and not as one per
  // directory.
  for (char c : path.string())
    target += c == '/' ? std::string("%2F") : std::string(1, c);
  const TReply reply = webtesting::ParseReply(
      server.Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reply.Header("Content-Disposition"), "");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(bytes.size()));
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 300000 bytes of binary.
  EXPECT_TRUE(reply.Body == bytes) << reply.Body.size();
  std::filesystem::remove(path);

  // The same request, now that the file is gone. The failure to open it has to show before a 200
  // status line goes out, or the reply could not be a 500 with a JSON error.
  const TReply missing = webtesting::ParseReply(
      server.Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(missing.StatusCode, 500);
  EXPECT_TRUE(missing.Body.starts_with(R"({"error":"Cannot open file)")) << missing.Body;
}

TEST(ServiceState, SessionDataLastsAcrossCallsOfOneClient) {
  TServiceClient<TServiceModule<false>> client;
  const TReply first = client.Send("GET", "/ds/rest/TServiceMethods/Visits");
  const std::string pragma = first.Header("Pragma");
  // The part before the first comma is what a client sends back to stay in its session. Without a
  // comma, find returns npos and substr keeps the whole header.
  const std::string session = "Pragma: " + pragma.substr(0, pragma.find(',')) + "\r\n";
  EXPECT_EQ(first.Body, R"({"result":[1]})");
  EXPECT_EQ(client.Send("GET", "/ds/rest/TServiceMethods/Visits", "", session).Body,
            R"({"result":[2]})");
  // Another client has its own count.
  EXPECT_EQ(client.Send("GET", "/ds/rest/TServiceMethods/Visits").Body, R"({"result":[1]})");
  EXPECT_EQ(client.Send("GET", "/ds/rest/TServiceMethods/Visits", "", session).Body,
            R"({"result":[3]})");
}

// Add answers with the running total of the cart: 2, then 2 + 3 = 5, then 6 and 7 from the two
// batch entries. The threads add 4 * 25 = 100, which makes 107; an addition lost between threads
// would leave the total lower.
TEST(ServiceState, ClientSessionKeepsOneInstancePerSession) {
  TServiceClient<TServiceModule<false>> client;
  const TReply first = client.Send("GET", "/ds/rest/TCartMethods/Add/2");
  EXPECT_EQ(first.Body, R"({"result":[2]})");
  const std::string pragma = first.Header("Pragma");
  const std::string session = "Pragma: " + pragma.substr(0, pragma.find(',')) + "\r\n";
  EXPECT_EQ(client.Send("GET", "/ds/rest/TCartMethods/Add/3", "", session).Body,
            R"({"result":[5]})");
  // Another client has a cart of its own; a batch of the same session shares the cart.
  EXPECT_EQ(client.Send("GET", "/ds/rest/TCartMethods/Add/1").Body, R"({"result":[1]})");
  EXPECT_EQ(
      client
          .Send("POST", "/ds/json",
                R"([{"execute":{"TCartMethods.Add":[1]}},{"execute":{"TCartMethods.Add":[1]}}])",
                session)
          .Body,
      R"([{"result":[6]},{"result":[7]}])");

  // Calls of one session at once run one after another on the one cart.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        client.Send("GET", "/ds/rest/TCartMethods/Add/1", "", session);
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(client.Send("GET", "/ds/rest/TCartMethods/Add/0", "", session).Body,
            R"({"result":[107]})");

  // Closing the session disposes of its cart.
  const int disposed = servicetest::CartsDisposed;
  EXPECT_EQ(client.Send("GET", "/ds/rest/CloseSession/", "", session).StatusCode, 200);
  // The counter is shared by the whole process, so it is compared with its value from just before
  // the close: exactly one cart more.
  EXPECT_EQ(servicetest::CartsDisposed, disposed + 1);
  // The identifier of a closed session is refused; it does not open a new session with an empty
  // cart.
  EXPECT_EQ(client.Send("GET", "/ds/rest/TCartMethods/Add/1", "", session).StatusCode, 403);
}

TEST(ServiceState, SharedResourceTakesCallsFromManyThreads) {
  TServiceClient<TServiceModule<false>> client;
  // The reply starts with {"result":[ which is 11 characters, so substr(11) begins at the number,
  // and stoll stops at the closing bracket.
  const int64_t before =
      std::stoll(client.Send("GET", "/ds/rest/TServiceMethods/Log/start").Body.substr(11));
  constexpr int Threads = 8, Calls = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < Calls; ++i)
        if (client.Send("GET", "/ds/rest/TServiceMethods/Log/x").StatusCode != 200)
          ++failures;
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  // Log answers with a running count: the value from the start, 8 * 25 = 200 from the threads and
  // 1 for this call itself. A lost entry would make it smaller.
  EXPECT_EQ(client.Send("GET", "/ds/rest/TServiceMethods/Log/end").Body,
            "{\"result\":[" + std::to_string(before + Threads * Calls + 1) + "]}");
}

} // namespace
} // namespace server

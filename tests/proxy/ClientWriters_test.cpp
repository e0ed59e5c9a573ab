// The OpenAPI description, the module client and the TypeScript declarations: the calls
// they describe, the classes and methods they keep, and the types they give values.

#include <algorithm>
#include <set>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proxy/ClientCall.h"
#include "proxy/JavaScriptModuleProxyWriter.h"
#include "proxy/OpenAPIProxyWriter.h"
#include "proxy/ProxyErrors.h"
#include "proxy/ProxyGenerator.h"
#include "proxy/ProxyTestSupport.h"
#include "server/ServerClass.h"

namespace {

using namespace proxytest;
using json = nlohmann::json;

// Runs one writer over a table and returns its text. Most tests here go through it, so they share
// the exclusion of DSMetadata. When no method masks are given, AS_Hidden stays out too, as the
// expected lists below show.
std::string Text(const char* writer, const TMethodParametersTable& table,
                 const std::string& excludeMethods = "") {
  proxy::TDSServerMetaDataProvider provider;
  FeedTable(provider, table);
  proxy::TDSProxyGeneratorSettings settings;
  settings.Writer = writer;
  settings.ExcludeClasses = "DSMetadata";
  settings.ExcludeMethods = excludeMethods;
  // The settings keep only a pointer to the local provider. That holds because the generator is
  // made, used and dropped within the return statement.
  settings.MetaDataProvider = &provider;
  return proxy::TDSProxyGenerator(settings).WriteText();
}

// A class that meets every way of calling, beside the built-in classes.
TMethodParametersTable ShopTable() {
  // The order of the rows matters: the module writer keeps it, and ModuleMembers compares in that
  // order. Three rows are there to be left out: DSMetadata by its class, AS_Hidden by its name and
  // Listen, which takes a callback.
  TMethodParametersTable t;
  AddMethod(t, "DSAdmin", "Notify", {Str("Channel"), Json("Msg")}, BoolResult);
  AddMethod(t, "DSMetadata", "GetDatabase", {}, ReaderResult);
  AddMethod(t, "TShop", "Find", {Str("Name"), Int("Limit")}, ReaderResult);
  // The prefix of a name chooses the verb and is cut from the path: updateCustomer is a POST to
  // Customer, acceptOrder a PUT to Order and cancelOrder a DELETE of Order. Names without such a
  // prefix, like Find, are GET methods.
  AddMethod(t, "TShop", "updateCustomer", {Str("Name")}, BoolResult);
  AddMethod(t, "TShop", "acceptOrder", {Int("Id")}, StrResult);
  AddMethod(t, "TShop", "cancelOrder", {Int("Id")}, std::nullopt);
  AddMethod(t, "TShop", "Store", {Json("Doc", "TJSONObject")}, std::nullopt);
  AddMethod(t, "TShop", "Ping", {}, std::nullopt);
  // Parts is an output beside the function result, so this is the row that gives a call two
  // outputs.
  AddMethod(t, "TShop", "Split", {Str("Text"), Json("Parts", "TJSONArray", server::dcOut)},
            TResult{"Integer", 6, ""});
  AddMethod(t, "TShop", "Listen", {Callback("Sink")}, BoolResult);
  AddMethod(t, "TShop", "AS_Hidden", {}, StrResult);
  return t;
}

json Description(const TMethodParametersTable& table, const std::string& excludeMethods = "") {
  // Parsing throws on malformed text, so each test that uses this also checks that the writer
  // produced valid JSON.
  return json::parse(Text(proxy::OpenAPIWriterName, table, excludeMethods));
}

TEST(OpenAPIWriter, OneOperationPerWayTheProxyCalls) {
  const json document = Description(ShopTable());
  std::set<std::pair<std::string, std::string>> operations;
  // The description nests verbs under paths. Flattening them to pairs such as ("put",
  // "/TShop/Order") lets one comparison catch a missing operation as well as an unwanted one.
  for (const auto& [path, item] : document["paths"].items())
    for (const auto& [method, operation] : item.items())
      operations.emplace(method, path);

  // A text in a path segment would come back retyped ("true" as "-1"), so a call with a
  // text input is described only with its inputs in a body.
  const std::set<std::pair<std::string, std::string>> expected{
      {"post", "/DSAdmin/Notify"},     {"post", "/TShop/%22Find%22"},
      {"post", "/TShop/Customer"},     {"put", "/TShop/Order"},
      {"delete", "/TShop/Order/{Id}"}, {"post", "/TShop/%22cancelOrder%22"},
      {"post", "/TShop/%22Store%22"},  {"get", "/TShop/Ping"},
      {"post", "/TShop/%22Split%22"},  {"get", "/CloseSession/"},
  };
  EXPECT_EQ(operations, expected);
  EXPECT_EQ(document["openapi"], "3.1.0");
  EXPECT_EQ(document["servers"], json::parse(R"([{"url":"/ds/rest",
      "description":"The REST calls of the program that serves this"}])"));
  // cancelOrder is described twice, as a DELETE with the Id in the path and as a POST with the Id
  // in the body. The "_body" ending keeps the two operation ids apart; Find has one operation and
  // needs no ending.
  EXPECT_EQ(document["paths"]["/TShop/%22Find%22"]["post"]["operationId"], "TShop_Find");
  EXPECT_EQ(document["paths"]["/TShop/%22cancelOrder%22"]["post"]["operationId"],
            "TShop_cancelOrder_body");
}

TEST(OpenAPIWriter, InputsOutputsAndAnswersAreDeclared) {
  const json document = Description(ShopTable());
  const json& paths = document["paths"];

  const json& cancel = paths["/TShop/Order/{Id}"]["delete"];
  EXPECT_EQ(cancel["parameters"][0]["name"], "Id");
  EXPECT_EQ(cancel["parameters"][0]["in"], "path");
  EXPECT_EQ(cancel["parameters"][0]["schema"]["type"], "integer");
  EXPECT_EQ(cancel["parameters"][1]["$ref"], "#/components/parameters/Pragma");
  EXPECT_EQ(cancel["parameters"].size(), 2u);
  EXPECT_FALSE(cancel.contains("requestBody"));

  // Every answer an operation declares has content.
  const json& find = paths["/TShop/%22Find%22"]["post"];
  // Collected so that the whole set of statuses is compared below: an answer too many fails like
  // one too few.
  std::set<std::string> statuses;
  for (const auto& [status, answer] : find["responses"].items()) {
    statuses.insert(status);
    // Shared answers are only references. "#/components/responses/" has 23 characters, so
    // substr(23) leaves the bare name, for example "Unauthorized", to look up among the
    // components.
    const json& declared =
        answer.contains("$ref")
            ? document["components"]["responses"][answer["$ref"].get<std::string>().substr(23)]
            : answer;
    EXPECT_TRUE(declared.contains("content")) << status;
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"200", "401", "403", "409", "500"}));
  EXPECT_EQ(find["responses"]["200"]["headers"]["Pragma"]["$ref"], "#/components/headers/Pragma");

  // A body carries the inputs in order under "_parameters"; missing ones are null, so
  // no least count, and nothing beyond the last.
  const json& body =
      find["requestBody"]["content"]["application/json"]["schema"]["properties"]["_parameters"];
  // Each position has its own type: Find takes Name first and Limit second, so the array is a text
  // and then a whole number.
  EXPECT_EQ(body["prefixItems"][0]["type"], "string");
  EXPECT_EQ(body["prefixItems"][1]["type"], "integer");
  EXPECT_FALSE(body.contains("minItems"));
  EXPECT_EQ(body["maxItems"], 2);
  // The schema {} accepts every value, so its negation accepts none, and a third element can never
  // be valid.
  EXPECT_EQ(body["items"], json::parse(R"({"not":{}})"));

  // PUT answers 201; the outputs come in parameter order, the result last.
  const json& order = paths["/TShop/Order"]["put"]["responses"];
  EXPECT_TRUE(order.contains("201"));
  EXPECT_FALSE(order.contains("200"));
  const json& split = paths["/TShop/%22Split%22"]["post"]["responses"]["200"]["content"]
                           ["application/json"]["schema"]["properties"]["result"];
  EXPECT_EQ(split["prefixItems"][0]["title"], "Parts");
  // An array output may also be null, so the type is a list of two names instead of a single one.
  EXPECT_EQ(split["prefixItems"][0]["type"], json::array({"array", "null"}));
  EXPECT_EQ(split["prefixItems"][0]["items"], json::object());
  EXPECT_EQ(split["prefixItems"][1]["title"], "result");
  EXPECT_EQ(split["maxItems"], 2);
  const json& ping = paths["/TShop/Ping"]["get"]["responses"]["200"]["content"]["application/json"]
                          ["schema"]["properties"]["result"];
  // Ping has no outputs, yet its answer still holds a result array. The array is declared empty by
  // a maximum of 0, with no positions listed.
  EXPECT_EQ(ping["maxItems"], 0);
  EXPECT_FALSE(ping.contains("prefixItems"));
  const json& store = paths["/TShop/%22Store%22"]["post"]["requestBody"]["content"]
                           ["application/json"]["schema"]["properties"]["_parameters"];
  // A TJSONObject input has no known fields, so any key is allowed in it.
  EXPECT_EQ(store["prefixItems"][0]["additionalProperties"], true);

  const json& components = document["components"];
  // The required field is what tells the two failure bodies apart: one must have "SessionExpired",
  // the other "error".
  EXPECT_EQ(components["schemas"]["SessionExpired"]["required"], json::array({"SessionExpired"}));
  EXPECT_EQ(components["schemas"]["CallError"]["required"], json::array({"error"}));
  EXPECT_FALSE(components["schemas"].contains("Error"));
  // The session: the sid field as an API key, optional for every call.
  EXPECT_EQ(components["securitySchemes"]["session"]["type"], "apiKey");
  EXPECT_EQ(components["securitySchemes"]["session"]["in"], "query");
  EXPECT_EQ(components["securitySchemes"]["session"]["name"], "sid");
}

TEST(OpenAPIWriter, DeclaresTheLoginThatServersMayRequire) {
  const json document = Description(ShopTable());
  const json& schemes = document["components"]["securitySchemes"];
  EXPECT_EQ(schemes["basicAuth"]["scheme"], "basic");
  EXPECT_EQ(schemes["bearerAuth"]["scheme"], "bearer");
  // Without a login required, no credentials are needed: the empty alternative.
  EXPECT_EQ(document["security"],
            json::parse(R"([{"session":[]},{"basicAuth":[]},{"bearerAuth":[]},{}])"));
  // The 401 answer has to name the accepted logins in WWW-Authenticate; without that header an
  // HTTP client cannot tell how to log in.
  const json& responses = document["components"]["responses"];
  EXPECT_TRUE(responses["Unauthorized"]["headers"].contains("WWW-Authenticate"));
  EXPECT_EQ(responses["Forbidden"]["content"]["application/json"]["schema"]["oneOf"].size(), 2u)
      << "an expired session or a refusal";
}

TEST(OpenAPIWriter, FollowsTheMethodMasks) {
  // A semicolon separates the masks, so this leaves out exactly two methods of TShop.
  const json document = Description(ShopTable(), "Find;Store");
  EXPECT_FALSE(document["paths"].contains("/TShop/%22Find%22"));
  EXPECT_FALSE(document["paths"].contains("/TShop/%22Store%22"));
  // The mask list replaces the default, so AS_Hidden comes in.
  EXPECT_TRUE(document["paths"].contains("/TShop/AS_Hidden"));
}

// A class whose declaration says more than its signatures.
class TNotedMethods : public hosting::TComponent {
public:
  // The tests never call these two bodies. The declaration needs their signatures, and the
  // returned values play no part.
  std::unique_ptr<server::TJSONObject> Totals() { return nullptr; }
  bool Subscribe() { return false; }
};

const server::TServerClass& NotedClass() {
  using T = TNotedMethods;
  // Each addition applies to the Method named just before it: the schema belongs to Totals and
  // NotOffered to Subscribe. Moving one of these lines would change another method.
  static const server::TServerClass Class =
      server::DeclareServerClass<T>("TNoted", "Noted")
          .Method<&T::Totals>("Totals")
          .ResultSchema("NotedTotals",
                        R"({"type":"object","properties":{"sum":{"type":"number"}}})")
          .Method<&T::Subscribe>("Subscribe")
          .NotOffered();
  return Class;
}

TEST(OpenAPIWriter, TakesWhatTheDeclarationSaysBesideTheMethod) {
  // The returned reference is not needed. The call makes sure the static declaration has been
  // built before the writer meets the TNoted rows, which carry just names and types and know
  // nothing of the schema.
  NotedClass();
  TMethodParametersTable table;
  AddMethod(table, "TNoted", "Totals", {}, TResult{"TJSONObject", 37, "DBJSON"});
  AddMethod(table, "TNoted", "Subscribe", {}, BoolResult);
  const json document = Description(table);
  // The table does list Subscribe, so only NotOffered in the declaration can have kept it out.
  EXPECT_FALSE(document["paths"].contains("/TNoted/Subscribe"));
  const json& result = document["paths"]["/TNoted/Totals"]["get"]["responses"]["200"]["content"]
                               ["application/json"]["schema"]["properties"]["result"];
  // The method refers to the schema by name, and the schema itself stands once among the
  // components, where the next check finds it.
  EXPECT_EQ(result["prefixItems"][0]["anyOf"][0]["$ref"], "#/components/schemas/NotedTotals");
  EXPECT_EQ(document["components"]["schemas"]["NotedTotals"]["properties"]["sum"]["type"],
            "number");

  // A name the description uses itself is refused rather than overwritten.
  TMethodParametersTable taken;
  AddMethod(taken, "TTaken", "Totals", {}, TResult{"TJSONObject", 37, "DBJSON"});
  // Gives the second declaration a class type of its own while reusing the Totals method of the
  // base.
  struct TTakenMethods : TNotedMethods {};
  // Initialised when control reaches this line, so it is in place before Description runs.
  // CallError is a schema that the description always declares for failed calls, which makes the
  // name a clash.
  static const server::TServerClass Taken =
      server::DeclareServerClass<TTakenMethods>("TTaken", "Noted")
          .Method<&TNotedMethods::Totals>("Totals")
          .ResultSchema("CallError", R"({"type":"object"})");
  // The exception comes from writing the text, before there is anything to parse.
  EXPECT_THROW(Description(taken), proxy::TDSProxyException);
}

TEST(OpenAPIWriter, NamesTheProgram) {
  // Sets up the generator by hand, since Text has no way to pass a title and a version.
  proxy::TDSServerMetaDataProvider provider;
  FeedTable(provider, ShopTable());
  proxy::TDSProxyGeneratorSettings settings;
  settings.Writer = proxy::OpenAPIWriterName;
  settings.MetaDataProvider = &provider;
  settings.ProgramTitle = "shop";
  settings.ProgramVersion = "2.3.4";
  const json document = json::parse(proxy::TDSProxyGenerator(settings).WriteText());
  EXPECT_EQ(document["info"]["title"], "shop");
  EXPECT_EQ(document["info"]["version"], "2.3.4");
}

// "export class C" and "async M(" lines, in order: the module's classes and methods.
std::vector<std::string> ModuleMembers(const std::string& text) {
  std::vector<std::string> members;
  std::istringstream lines(text);
  // Both prefixes have fixed lengths, 13 and 8. In "export class TShop {" the next space is at 18,
  // which gives 5 characters, "TShop". In "  async Find(Name" the bracket is at 12, which gives 4,
  // and the member becomes ".Find". The dot marks methods, so a class and a method of one name
  // stay distinct.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("export class ", 0) == 0)
      members.push_back(line.substr(13, line.find(' ', 13) - 13));
    else if (line.rfind("  async ", 0) == 0)
      members.push_back("." + line.substr(8, line.find('(') - 8));
  }
  return members;
}

TEST(ModuleWriter, KeepsTheClassesAndMethodsOfTheClassicProxy) {
  // Expected in table order, with each class followed by its own methods. Listen and AS_Hidden are
  // missing, as they are from the classic list checked below.
  const std::string module = Text(proxy::JavaScriptModuleWriterName, ShopTable());
  // The module's own channel client (its one async member) comes before the classes.
  const std::vector<std::string> expected{
      "ChannelClient",   ".poll",        "DSAdmin",      ".Notify", "TShop", ".Find",
      ".updateCustomer", ".acceptOrder", ".cancelOrder", ".Store",  ".Ping", ".Split"};
  EXPECT_EQ(ModuleMembers(module), expected);
  // The classic proxy lists the same.
  EXPECT_NE(Text(proxy::JavaScriptRESTWriterName, ShopTable())
                .find("\"TShop\": [\"Find\",\"updateCustomer\",\"acceptOrder\",\"cancelOrder\","
                      "\"Store\",\"Ping\",\"Split\"]"),
            std::string::npos);
}

TEST(ModuleWriter, EachMethodCallsAsTheProxyAndShapesItsOutputs) {
  const std::string module = Text(proxy::JavaScriptModuleWriterName, ShopTable());
  // Whole lines with their line ends, so a change in spacing or in the argument order fails too. A
  // single output is taken out of the result array with [0], and a method without outputs returns
  // nothing.
  const char* const lines[] = {
      // The verb's prefix goes; the server puts it back.
      "    return (await execute(this.connectionInfo, \"TShop\", \"Customer\", \"POST\", "
      "[Name]))[0];\r\n",
      "    await execute(this.connectionInfo, \"TShop\", \"Order\", \"DELETE\", [Id]);\r\n",
      "    return (await execute(this.connectionInfo, \"TShop\", \"Order\", \"PUT\", "
      "[Id]))[0];\r\n",
      // Several outputs come back as one object.
      "    const result = await execute(this.connectionInfo, \"TShop\", \"Split\", \"GET\", "
      "[Text]);\r\n    return { Parts: result[0], result: result[1] };\r\n",
      "    await execute(this.connectionInfo, \"TShop\", \"Ping\", \"GET\", []);\r\n",
  };
  for (const char* line : lines)
    EXPECT_NE(module.find(line), std::string::npos) << line;
  // The module makes its requests with fetch and must not fall back on the classic proxy's request
  // object.
  EXPECT_EQ(module.find("XMLHttpRequest"), std::string::npos);
}

TEST(ModuleWriter, DeclarationsTypeEveryMethod) {
  const std::string declarations = Text(proxy::JavaScriptModuleDeclarationsWriterName, ShopTable());
  // Inputs become arguments and outputs the promised value. Split shows both: Parts is an output,
  // so it leaves the argument list and comes back beside result. JSON of no stated kind is
  // unknown, while a JSON object is a record or null.
  const char* const lines[] = {
      "  Notify(Channel: string, Msg: unknown): Promise<boolean>;\r\n",
      "  Find(Name: string, Limit: number): Promise<ServerFunctionTable | null>;\r\n",
      "  cancelOrder(Id: number): Promise<void>;\r\n",
      "  Store(Doc: Record<string, unknown> | null): Promise<void>;\r\n",
      "  Split(Text: string): Promise<{ Parts: unknown[] | null; result: number }>;\r\n",
  };
  for (const char* line : lines)
    EXPECT_NE(declarations.find(line), std::string::npos) << line;
  // The declarations must leave out what the module leaves out; otherwise a program would compile
  // against a method that does not exist.
  EXPECT_EQ(declarations.find("Listen"), std::string::npos);
  EXPECT_EQ(declarations.find("AS_Hidden"), std::string::npos);
}

// Stream results come back as bytes, stream inputs travel as the body.
TMethodParametersTable FilesTable() {
  TMethodParametersTable t;
  // One stream input shared by two rows at different places, second in updatePhoto and first in
  // Scan, so the writers have to find it by position.
  const TParam data("Data", "TStream", 33, server::dcIn, "Classes");
  AddMethod(t, "TFiles", "Invoice", {Int("Id")}, TResult{"TStream", 33, "Classes"});
  AddMethod(t, "TFiles", "updatePhoto", {Str("Name"), data}, StrResult);
  AddMethod(t, "TFiles", "Scan", {data, Int("Dpi")}, BoolResult);
  AddMethod(t, "TFiles", "Invoice404", {Int("Id")}, TResult{"TStream", 33, "Classes"});
  return t;
}

TEST(ClientWriters, StreamsAreBytesOnEveryClient) {
  const std::string module = Text(proxy::JavaScriptModuleWriterName, FilesTable());
  // streamIn is the index of the input that holds the bytes, or -1 for none, and blob tells
  // whether the result is bytes. Invoice has -1 and true, Photo has Data at index 1, and Scan has
  // it at 0.
  for (const char* line : {
           "    return (await execute(this.connectionInfo, \"TFiles\", \"Invoice\", \"GET\", [Id], "
           "{ streamIn: -1, blob: true }))[0];\r\n",
           "    return (await execute(this.connectionInfo, \"TFiles\", \"Photo\", \"POST\", [Name, "
           "Data], { streamIn: 1, blob: false }))[0];\r\n",
           "    return (await execute(this.connectionInfo, \"TFiles\", \"Scan\", \"GET\", [Data, "
           "Dpi], { streamIn: 0, blob: false }))[0];\r\n",
       })
    EXPECT_NE(module.find(line), std::string::npos) << line;

  const std::string declarations =
      Text(proxy::JavaScriptModuleDeclarationsWriterName, FilesTable());
  for (const char* line : {"  Invoice(Id: number): Promise<Blob>;\r\n",
                           "  updatePhoto(Name: string, Data: Blob): Promise<string>;\r\n"})
    EXPECT_NE(declarations.find(line), std::string::npos) << line;

  // Copied by value, because the document is a temporary that ends with this statement and a
  // reference into it would dangle.
  const json paths = Description(FilesTable())["paths"];
  const json invoice = paths["/TFiles/Invoice/{Id}"]["get"];
  EXPECT_TRUE(invoice["responses"]["200"]["content"].contains("application/octet-stream"))
      << invoice.dump(2);
  // The bytes fill the body, so Name has to go in the path even though it is a text. Calls without
  // a stream put such an input in the body instead.
  const json photo = paths["/TFiles/Photo/{Name}"]["post"];
  EXPECT_EQ(photo["requestBody"]["content"]["application/octet-stream"]["schema"]["format"],
            "binary")
      << paths.dump(2);
  EXPECT_EQ(photo["parameters"][0]["name"], "Name");
  EXPECT_TRUE(photo["responses"]["200"]["content"].contains("application/json"));
  // A GET method taking bytes is reached by a POST to its quoted name.
  EXPECT_TRUE(paths.contains("/TFiles/%22Scan%22/{Dpi}")) << paths.dump(2);
}

// The module client itself, run by node against a recorded fetch.
TEST(ModuleWriter, ClientSendsAndReceivesBytes) {
  // A non-zero status means node could not be run. The test is then skipped, so a machine without
  // it does not report a failure.
  if (std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed";
  TScratchDir scratch;
  const auto module = scratch.Path() / "files.module.js";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before node opens it. Binary mode keeps the line ends as generated.
  std::ofstream(module, std::ios::binary) << Text(proxy::JavaScriptModuleWriterName, FilesTable());
  const auto output = scratch.Path() / "out.json";
  const std::string command = "node " RESTDESK_TEST_DATA_DIR "/proxy/module_streams.mjs " +
                              module.string() + " > " + output.string();
  // Must succeed before the output is read: after a failed run the file may be empty or cut short,
  // and parsing it would hide the cause.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const json result = json::parse(ReadFile(output));
  EXPECT_EQ(result["invoice"], json::parse(R"({"type":"application/pdf","bytes":[37,80,68,70]})"));
  EXPECT_EQ(result["photo"], "ok");
  EXPECT_EQ(result["scan"], "ok");
  EXPECT_EQ(result["failure"], "No invoice 9");
  const json& requests = result["requests"];
  // Stops the test on a wrong count, since the checks below index into the list. There is one
  // request for each of the four results above.
  ASSERT_EQ(requests.size(), 4u) << requests.dump(2);
  EXPECT_EQ(requests[0]["url"], "/ds/rest/TFiles/Invoice/7");
  EXPECT_EQ(requests[0]["method"], "GET");
  // The bytes are the body, with their own type; the other inputs are in the path.
  EXPECT_EQ(requests[1]["url"], "/ds/rest/TFiles/Photo/me");
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["body"], "blob:PNG");
  EXPECT_TRUE(requests[1]["contentType"].is_null());
  // The module passes "GET" for Scan, but a GET cannot carry the bytes here. The client therefore
  // sends a POST to the quoted name and leaves Dpi, 300, in the path.
  EXPECT_EQ(requests[2]["url"], "/ds/rest/TFiles/%22Scan%22/300");
  EXPECT_EQ(requests[2]["method"], "POST");
}

TEST(ClassicDeclarations, MatchTheProxyFunctionsAndTheirCompanions) {
  const std::string declarations = Text(proxy::JavaScriptRESTDeclarationsWriterName, ShopTable());
  // The optional arguments that end the Split, Find and cancelOrder signatures, kept in one place
  // so the expected lines cannot drift apart.
  const std::string extras =
      "requestFilters?: ServerFunctionRequestFilters, accept?: boolean | string";
  // A function is declared twice. With no callback it returns the reply, where the inputs stand
  // beside the outputs under their names. With a callback it returns void, and the callback gets
  // the outputs as an array in order, for Split [Parts, result].
  const std::string lines[] = {
      "  Split(Text: string, callback?: null, " + extras +
          "): { Text: string; Parts: unknown[] | null; result: number } | ServerFunctionError;",
      "  Split(Text: string, callback: (reply: { result: [unknown[] | null, number] } | "
      "ServerFunctionError, status: number) => void, " +
          extras + "): void;",
      "  Split_URL(Text: string, requestFilters?: ServerFunctionRequestFilters): string;",
      // A table result may carry its cache place.
      "  Find(Name: string, Limit: number, callback?: null, " + extras +
          "): { Name: string; Limit: number; result: ServerFunctionTable | null; _cacheId?: "
          "number; _cmdIndex?: number } | ServerFunctionError;",
      "  cancelOrder(Id: number, callback?: null, " + extras + "): void;",
      "declare var JSProxyClassList: {\r\n  DSAdmin: string[];\r\n  TShop: string[];\r\n};",
  };
  for (const std::string& line : lines)
    EXPECT_NE(declarations.find(line), std::string::npos) << line;
  // No URL companion where the proxy writes none: a JSON input.
  EXPECT_EQ(declarations.find("Store_URL"), std::string::npos);

  // The companions count as methods for the masks, so "*_URL" removes them all. The second check
  // shows that Split itself stays.
  const std::string withoutCompanions =
      Text(proxy::JavaScriptRESTDeclarationsWriterName, ShopTable(), "*_URL");
  EXPECT_EQ(withoutCompanions.find("_URL("), std::string::npos);
  EXPECT_NE(withoutCompanions.find("  Split(Text: string, callback?"), std::string::npos);
}

// One row gives a type code and a type name with the two forms expected of them. Both are needed,
// because several names share one code.
struct TTypeCase {
  int DataType;
  const char* TypeName;
  const char* TypeScript;
  json SchemaType; // null: any JSON value
};

TEST(ClientTypes, EachTypeCodeHasAJsonAndATypeScriptForm) {
  // Code 37 shows why the name matters: TJSONObject becomes a record, TJSONArray a list,
  // TJSONString a text, and TJSONValue stays open. The null forms appear in both columns, so the
  // TypeScript type and the schema agree on what may be missing.
  const TTypeCase cases[] = {
      {26, "string", "string", "string"},
      {1, "AnsiString", "string", "string"},
      {4, "Boolean", "boolean", "boolean"},
      {6, "Integer", "number", "integer"},
      {18, "Int64", "number", "integer"},
      {29, "Byte", "number", "integer"},
      {7, "Double", "number", "number"},
      {27, "Single", "number", "number"},
      {25, "Currency", "number", "number"},
      {11, "TDateTime", "string", "string"},
      {21, "TArray", "unknown[] | null", json::array({"array", "null"})},
      {37, "TJSONObject", "Record<string, unknown> | null", json::array({"object", "null"})},
      {37, "TJSONArray", "unknown[] | null", json::array({"array", "null"})},
      {37, "TJSONString", "string | null", json::array({"string", "null"})},
      {37, "TJSONValue", "unknown", nullptr},
      {37, "TObject", "unknown", nullptr},
      // Bytes: a Blob in the module client, numbers 0-255 in JSON.
      {33, "TStream", "Blob", json::array({"array", "null"})},
      {35, "OleVariant", "unknown", nullptr},
  };
  for (const TTypeCase& c : cases) {
    proxy::TDSProxyParameter p;
    p.DataType = c.DataType;
    p.TypeName = c.TypeName;
    EXPECT_EQ(proxy::TypeScriptTypeOf(p, "T"), c.TypeScript) << c.TypeName;
    // Going through text gives a value of this file's json type, whichever JSON type JsonSchemaOf
    // returns.
    const json schema = json::parse(proxy::JsonSchemaOf(p).dump());
    // An open type is expressed by having no "type" at all, so the test looks for its absence
    // instead of comparing a value.
    if (c.SchemaType.is_null())
      EXPECT_FALSE(schema.contains("type")) << c.TypeName;
    else
      EXPECT_EQ(schema["type"], c.SchemaType) << c.TypeName;
  }

  // Only the code is set, so the range comes from it alone. The limits are those of a signed
  // 16-bit number, -2^15 and 2^15 - 1.
  proxy::TDSProxyParameter int16;
  int16.DataType = 5;
  const json range = json::parse(proxy::JsonSchemaOf(int16).dump());
  EXPECT_EQ(range["minimum"], -32768);
  EXPECT_EQ(range["maximum"], 32767);
}

TEST(ClientWriters, AreRegisteredByName) {
  // "OpenAPI" and "openapi" both have to be found, so the lookup must not depend on the case of
  // the name.
  for (const char* name : {"OpenAPI", "openapi", "Java Script Module",
                           "Java Script Module Declarations", "Java Script REST Declarations"})
    EXPECT_TRUE(proxy::TDSProxyWriterFactory::HasWriter(name)) << name;
  EXPECT_EQ(
      proxy::TDSProxyWriterFactory::GetWriter("OpenAPI")->FileDescriptions()[0].DefaultFileExt,
      ".json");
}

} // namespace

// The methods the developer guide shows for "Add a method", answering what it says
// clients get.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hosting/WebRequestHandler.h"
#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/ServerClass.h"
#include "support/WebTesting.h"
#include "web/WebModule.h"

namespace server {
namespace {

// [add-method-class]
class TInventory : public hosting::TComponent {
public:
  // in parameters and a result
  double Price(uint32_t Quantity, double UnitPrice) { return Quantity * UnitPrice; }
  // A 64-bit code keeps long numbers exact. The test sends 9007199254740993, which is one above
  // 2^53 and has no exact double, so the expected text would change if the argument travelled
  // through a double.
  std::string Label(std::string Name, int64_t Code) {
    return Name + " #" + std::to_string(Code);
  }

  // var: the client's value comes in, the changed value goes back
  void Restock(int16_t& Count, uint8_t Boxes) { Count = static_cast<int16_t>(Count + 10 * Boxes); }

  // out: nothing comes in, a value goes back
  bool Split(const std::string& Sku, std::string* Family, uint16_t* Number) {
    // For "AB-12" the dash is at index 2, so Family becomes "AB" and Number 12.
    const size_t dash = Sku.find('-');
    // Without a dash the method returns before it writes either output. The test then expects ""
    // and 0 in the reply, so both targets must already hold empty values when the call starts.
    if (dash == std::string::npos)
      return false;
    *Family = Sku.substr(0, dash);
    *Number = static_cast<uint16_t>(std::stoul(Sku.substr(dash + 1)));
    return true;
  }

  static const TServerClass& ServerClass();
};
// [/add-method-class]

// [add-method-declaration]
const TServerClass& TInventory::ServerClass() {
  using T = TInventory;
  // A function-local static is built on the first call and lives until the program ends, so
  // callers may keep its address. The names after each method's own name follow the order of the
  // C++ parameters.
  static const TServerClass Class =
      DeclareServerClass<T>("TInventory", "InventoryUnit")
          .Method<&T::Price>("Price", "Quantity", "UnitPrice")
          .Method<&T::Label>("Label", "Name", "Code")
          .Method<&T::Restock>("Restock", "Count", "Boxes")
          .Method<&T::Split>("Split", "Sku", "Family", "Number");
  return Class;
}
// [/add-method-declaration]

class TInventoryModule : public web::TWebModule {
public:
  TInventoryModule() {
    // The host comes first because the dispatcher and the server class below both store a pointer
    // to it.
    auto& host = CreateComponent<TDSServer>(TDSServer::TSettings{.Name = "InventoryServer"});
    TDSHTTPWebDispatcher::TSettings dispatcher;
    dispatcher.Server = &host;
    CreateComponent<TDSHTTPWebDispatcher>(dispatcher);
    CreateComponent<TDSServerClass>(TDSServerClass::TSettings{
        .Name = "InventoryClass",
        .Server = &host,
        .OnGetClass = [](TDSServerClass&, const TServerClass*& serverClass) {
          // The description is handed back through the reference parameter. Its address stays
          // valid because it points to the static in ServerClass().
          serverClass = &TInventory::ServerClass();
        }});
    // Runs last, when the three components are in place.
    DoCreate();
  }
};

// Sends one request through the handler without a socket and returns the status code, a space and
// the body, which is the form of the expected answers in the table.
std::string Answer(hosting::TWebRequestHandler& handler, const std::string& method,
                   const std::string& target, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  // The length counts bytes of the body; the GET rows carry an empty body and need no such header.
  if (method == "POST")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  // Declared before the response, which receives its address, so the sink outlives it.
  webtesting::TRecordingSink sink;
  hosting::TWebRequest request = webtesting::MakeRequest(raw);
  hosting::TWebResponse response(request, &sink);
  handler.HandleRequest(request, response);
  const auto reply = webtesting::ParseReply(sink.Finish(response));
  return std::to_string(reply.StatusCode) + " " + reply.Body;
}

// The rows cover conversion as well as arithmetic. Restock/5/2 gives 5 + 10 * 2 = 25, while 256
// does not fit a uint8_t and is refused instead of wrapping to 0. Price/3 lacks its second
// argument and answers 0, whereas a third argument is an error.
TEST(AddMethodGuide, AnswersAsTheGuideShows) {
  hosting::TWebRequestHandler handler;
  handler.SetWebModuleClass(hosting::WebModuleClassOf<TInventoryModule>());
  struct Row {
    const char* Method;
    const char* Target;
    const char* Body;
    const char* Answer;
  } rows[] = {
      {"GET", "/ds/rest/TInventory/Price/3/2.5", "", R"(200 {"result":[7.5]})"},
      {"GET", "/ds/rest/TInventory/Label/Caf%C3%A9/9007199254740993", "",
       R"(200 {"result":["Caf\u00E9 #9007199254740993"]})"},
      {"GET", "/ds/rest/TInventory/Restock/5/2", "", R"(200 {"result":[25]})"},
      {"GET", "/ds/rest/TInventory/Split/AB-12", "", R"(200 {"result":["AB",12,true]})"},
      {"GET", "/ds/rest/TInventory/Split/AB", "", R"(200 {"result":["",0,false]})"},
      {"POST", "/ds/rest/TInventory/%22Price%22", R"({"_parameters":[3,"2.5"]})",
       R"(200 {"result":[7.5]})"},
      {"GET", "/ds/rest/TInventory/Restock/5/256", "",
       R"(500 {"error":"Cannot convert JSON value 256 input into Byte"})"},
      {"GET", "/ds/rest/TInventory/Price/1.5/2", "",
       R"(500 {"error":"Cannot convert JSON value 1.5 input into LongWord"})"},
      {"GET", "/ds/rest/TInventory/Price/three/2", "",
       R"(500 {"error":"Cannot convert JSON value \"three\" input into LongWord"})"},
      {"GET", "/ds/rest/TInventory/Price/3/true", "",
       R"(500 {"error":"Cannot convert JSON value true input into Double"})"},
      {"GET", "/ds/rest/TInventory/Price/3", "", R"(200 {"result":[0]})"},
      {"GET", "/ds/rest/TInventory/Price/1/2/3", "",
       R"(500 {"error":"Server method TInventory.Price consumed only 2 input parameters out of 3. Decrease the call input parameters for a successful execution."})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Answer(handler, row.Method, row.Target, row.Body), row.Answer) << row.Target;
}

} // namespace
} // namespace server

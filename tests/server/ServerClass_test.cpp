// The path for adding server methods: a member function and one declaration line each.
#include "server/ServerClass.h"

#include <gtest/gtest.h>

#include "server/DSServer.h"

namespace server {
namespace {

// Between them the methods take parameters by value, const reference, mutable reference, mutable
// pointer and owning pointer. The later tests derive a direction from each form, so changing a
// signature here also changes the expected metadata rows.
class TTestMethods : public hosting::TComponent {
public:
  int32_t Add(int32_t A, int32_t B) { return A + B; }
  void Swap(std::u16string& Left, std::u16string& Right) { std::swap(Left, Right); }
  // The two pointers are pure outputs and the return value becomes one more. With no argument
  // bound, Text is empty; substr(0, 1) is still valid then, because position 0 equals the size,
  // and the outputs are "", 0 and false.
  bool Split(const std::u16string& Text, std::u16string* Head, int32_t* Length) const {
    *Head = Text.substr(0, 1);
    *Length = static_cast<int32_t>(Text.size());
    return !Text.empty();
  }
  std::unique_ptr<TJSONObject> Wrap(const TJSONValue* Item, WideString Label) {
    auto result = std::make_unique<TJSONObject>();
    // Item is only borrowed, while the pair has to own its value, hence the clone. A null Item is
    // passed on as nullptr and shows up as {"k":null}.
    result->AddPair(std::move(Label), Item ? Item->Clone() : nullptr);
    return result;
  }
  void Grow(std::unique_ptr<TJSONArray>& Items) {
    // Without this, a call that binds no array could dereference an empty pointer. Since Items is
    // a reference to the owning pointer, the new array reaches the caller as the output.
    if (!Items)
      Items = std::make_unique<TJSONArray>();
    Items->Add("more");
  }
  WideString Shout(std::u16string Text) { return Text + u"!"; }

  static const TServerClass& ServerClass() {
    using T = TTestMethods;
    // The static is built on the first call and lives until the program ends, so its address can
    // be handed out freely. Names are matched to the C++ parameters by position; the result gets
    // none.
    static const TServerClass Class = DeclareServerClass<T>("TTestMethods", "TestUnit")
                                          .Method<&T::Add>("Add", "A", "B")
                                          .Method<&T::Swap>("Swap", "Left", "Right")
                                          .Method<&T::Split>("Split", "Text", "Head", "Length")
                                          .Method<&T::Wrap>("Wrap", "Item", "Label")
                                          .Method<&T::Grow>("Grow", "Items")
                                          .Method<&T::Shout>("Shout", "Text");
    return Class;
  }
};

class TMoreTestMethods : public TTestMethods {
public:
  bool Flip(bool Value) { return !Value; }

  static const TServerClass& ServerClass() {
    using T = TMoreTestMethods;
    // This ServerClass hides the one of the base, so the base's methods become callable under this
    // class name only through Inherits.
    static const TServerClass Class = DeclareServerClass<T>("TMoreTestMethods", "TestUnit")
                                          .Inherits(TTestMethods::ServerClass())
                                          .Method<&T::Flip>("Flip", "Value");
    return Class;
  }
};

struct TTestHost {
  TTestHost() {
    // AutoStart is off, so the class can be attached before the server starts. Both members are
    // already built when this body runs.
    registration.SetServer(&server);
    server.Start();
  }

  // Binds the arguments (JSON texts) in order and answers the outputs' JSON texts.
  std::string Call(const std::string& callText, std::vector<std::string> arguments) {
    TDSServerConnection connection(server);
    auto command = connection.Prepare(callText);
    size_t next = 0;
    // Only inputs consume an argument, and in-out parameters count as inputs too. Inputs left over
    // once the texts run out stay unset, which is how the cases without arguments work.
    for (auto& param : command->Parameters())
      if (param.IsInput() && next < arguments.size())
        param.SetJSON(ParseJSONValue(arguments[next++]).get());
    command->Execute();
    std::string outputs;
    for (const auto& param : command->Parameters())
      if (param.IsOutput())
        outputs += (outputs.empty() ? "" : ",") + param.GetJSON()->ToJSON();
    return outputs;
  }

  // Declared before registration, so it is destroyed after the object that was given its address.
  TDSServer server{TDSServer::TSettings{.Name = "TestServer", .AutoStart = false}};
  TDSServerClass registration{TDSServerClass::TSettings{
      .Name = "TestClass", .OnGetClass = [](TDSServerClass&, const TServerClass*& c) {
        c = &TMoreTestMethods::ServerClass();
      }}};
};

TEST(ServerClassDeclaration, CallsMethodsOfEveryParameterKind) {
  TTestHost host;
  struct Case {
    const char* CallText;
    std::vector<std::string> Arguments;
    const char* Outputs;
  };
  // Some arguments need conversion: the text "40" is accepted as an integer, giving 2 + 40 = 42,
  // and the number 12 is accepted as text, giving "12!". Outputs follow parameter order with the
  // return value last, as in "x",3,true.
  const Case cases[] = {
      {"TMoreTestMethods.Add", {"2", "\"40\""}, "42"},
      {"TMoreTestMethods.Swap", {"\"a\"", "\"b\""}, R"("b","a")"},
      {"TMoreTestMethods.Split", {"\"xyz\""}, R"("x",3,true)"},
      {"TMoreTestMethods.Split", {}, R"("",0,false)"},
      {"TMoreTestMethods.Wrap", {"[1,{}]", "\"k\""}, R"({"k":[1,{}]})"},
      {"TMoreTestMethods.Wrap", {"null", "\"k\""}, R"({"k":null})"},
      {"TMoreTestMethods.Grow", {"[\"a\"]"}, R"(["a","more"])"},
      {"TMoreTestMethods.Grow", {}, R"(["more"])"},
      {"TMoreTestMethods.Shout", {"12"}, R"("12!")"},
      {"TMoreTestMethods.Flip", {"false"}, "true"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host.Call(c.CallText, c.Arguments), c.Outputs) << c.CallText;
}

TEST(ServerClassDeclaration, MethodsOfTheClassComeBeforeThoseOfItsBase) {
  std::vector<std::string> names;
  for (const TMethodDecl* method : TMoreTestMethods::ServerClass().Methods())
    names.push_back(method->Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Flip", "Add", "Swap", "Split", "Wrap", "Grow", "Shout"}));
}

TEST(ServerClassDeclaration, SignatureGivesTypesAndDirectionsOfTheMetadata) {
  TTestHost host;
  std::vector<std::string> rows;
  for (const auto& row : host.server.GetServerMethodParameters()) {
    if (row.ServerClassName != "TMoreTestMethods")
      continue;
    // One row reads: method, parameter name or "-", type, [unit], direction, DB type or "null", DB
    // direction.
    rows.push_back(row.MethodName + " " + row.Name.value_or("-") + " " + row.ParameterTypeName +
                   " [" + row.ParameterTypeUnit + "] " + std::to_string(row.ParameterDirection) +
                   " " + (row.DBType ? std::to_string(*row.DBType) : "null") + " " +
                   std::to_string(row.DBParameterDirection));
  }
  // Directions follow the C++ form: 1 for values, const references and const pointers, 2 for
  // mutable pointers, 3 for mutable references, 4 for the result. A void method still has a result
  // row, with an empty type name and no DB type.
  const std::vector<std::string> expected = {
      "Flip Value Boolean [] 1 4 1",
      "Flip - Boolean [] 4 4 4",
      "Add A Integer [] 1 6 1",
      "Add B Integer [] 1 6 1",
      "Add - Integer [] 4 6 4",
      "Swap Left string [] 3 26 3",
      "Swap Right string [] 3 26 3",
      "Swap -  [] 4 null 4",
      "Split Text string [] 1 26 1",
      "Split Head string [] 2 26 2",
      "Split Length Integer [] 2 6 2",
      "Split - Boolean [] 4 4 4",
      "Wrap Item TJSONValue [DBJSON] 1 37 1",
      "Wrap Label WideString [] 1 26 1",
      "Wrap - TJSONObject [DBJSON] 4 37 4",
      "Grow Items TJSONArray [DBJSON] 3 37 3",
      "Grow -  [] 4 null 4",
      "Shout Text string [] 1 26 1",
      "Shout - WideString [] 4 26 4",
  };
  EXPECT_EQ(rows, expected);
}

} // namespace
} // namespace server

/*
 * Supplies a server class whose methods take arguments by value, in-out and out-only, and a web
 * module that serves it. Three templates hold the behaviour for numbers and strings; ServerClass()
 * instantiates them per type and registers each instance under its own name, so a caller picks the
 * type through the method name. The module links a host, a dispatcher and a class entry, and the
 * entry's callback hands out the one shared class description.
 */
#pragma once
// A server class with one method per declared type and direction, and a web module
// that serves it under /ds: the fixture of the typed-argument tests.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "server/DSHTTPWebDispatcher.h"
#include "server/DSServer.h"
#include "server/ServerClass.h"
#include "web/WebModule.h"

namespace typedtest {

using server::DeclareServerClass;
using server::TServerClass;

// The methods use no member data, so a result depends on the arguments alone.
class TTypedMethods : public hosting::TComponent {
public:
  // Returns the argument unchanged, so a difference seen by the caller comes from converting the
  // value on its way in or out.
  template <class T> T Echo(T Value) { return Value; }

  // var: the method sees the argument and its change comes back.
  template <class T> void Bump(T& Value) {
    // The string case needs its own branch because adding 1 to a std::string does not compile.
    // Small integers are widened for the addition and cast back, so a uint8_t of 255 becomes 256
    // and then 0. An int64_t has no wider type here, so its maximum must not be passed.
    if constexpr (std::is_same_v<T, std::string>)
      Value += "!";
    else
      Value = static_cast<T>(Value + 1);
  }

  // out: nothing comes in; the widest value of the type goes out.
  template <class T> void Largest(T* Value) {
    // For float and double, max() is the largest finite value, not infinity; for int8_t it is 127.
    // The string mixes a two-byte and a four-byte character, six bytes in all.
    if constexpr (std::is_same_v<T, std::string>)
      *Value = "\xC3\xBC\xF0\x9F\x98\x80"; // "ü" and an emoji, in UTF-8
    else
      *Value = std::numeric_limits<T>::max();
  }

  // With IEEE arithmetic an argument of 0 gives infinity, a non-finite result from a finite input.
  double Inverse(double Value) { return 1 / Value; }
  // A negative Value gives NaN. The result leaves through the pointer, which is why the
  // registration names two parameters.
  void Root(float Value, float* Result) { *Result = std::sqrt(Value); }

  static const TServerClass& ServerClass() {
    using T = TTypedMethods;
    // Built on the first call and shared afterwards, so references to it stay valid. Names after
    // the method name follow the parameter order.
    static const TServerClass Class =
        DeclareServerClass<T>("TTypedMethods", "TypedUnit")
            .Method<&T::Echo<int8_t>>("EchoShortInt", "Value")
            .Method<&T::Echo<int16_t>>("EchoSmallInt", "Value")
            .Method<&T::Echo<int64_t>>("EchoInt64", "Value")
            .Method<&T::Echo<uint8_t>>("EchoByte", "Value")
            .Method<&T::Echo<uint16_t>>("EchoWord", "Value")
            .Method<&T::Echo<uint32_t>>("EchoLongWord", "Value")
            .Method<&T::Echo<uint64_t>>("EchoUInt64", "Value")
            .Method<&T::Echo<float>>("EchoSingle", "Value")
            .Method<&T::Echo<double>>("EchoDouble", "Value")
            .Method<&T::Echo<std::string>>("EchoUtf8", "Value")
            .Method<&T::Bump<int8_t>>("BumpShortInt", "Value")
            .Method<&T::Bump<int16_t>>("BumpSmallInt", "Value")
            .Method<&T::Bump<int64_t>>("BumpInt64", "Value")
            .Method<&T::Bump<uint8_t>>("BumpByte", "Value")
            .Method<&T::Bump<uint16_t>>("BumpWord", "Value")
            .Method<&T::Bump<uint32_t>>("BumpLongWord", "Value")
            .Method<&T::Bump<uint64_t>>("BumpUInt64", "Value")
            .Method<&T::Bump<float>>("BumpSingle", "Value")
            .Method<&T::Bump<double>>("BumpDouble", "Value")
            .Method<&T::Bump<std::string>>("BumpUtf8", "Value")
            .Method<&T::Largest<int8_t>>("LargestShortInt", "Value")
            .Method<&T::Largest<int16_t>>("LargestSmallInt", "Value")
            .Method<&T::Largest<int64_t>>("LargestInt64", "Value")
            .Method<&T::Largest<uint8_t>>("LargestByte", "Value")
            .Method<&T::Largest<uint16_t>>("LargestWord", "Value")
            .Method<&T::Largest<uint32_t>>("LargestLongWord", "Value")
            .Method<&T::Largest<uint64_t>>("LargestUInt64", "Value")
            .Method<&T::Largest<float>>("LargestSingle", "Value")
            .Method<&T::Largest<double>>("LargestDouble", "Value")
            .Method<&T::Largest<std::string>>("LargestUtf8", "Value")
            .Method<&T::Inverse>("Inverse", "Value")
            .Method<&T::Root>("Root", "Value", "Result");
    return Class;
  }
};

// A module with its own host serving TTypedMethods under /ds.
class TTypedModule : public web::TWebModule {
public:
  // The host comes first because the dispatcher and the class entry both store its address.
  // DoCreate() runs last, when all three components exist.
  TTypedModule() {
    auto& host = CreateComponent<server::TDSServer>(server::TDSServer::TSettings{.Name = "TypedServer"});
    server::TDSHTTPWebDispatcher::TSettings dispatcher;
    dispatcher.Server = &host;
    CreateComponent<server::TDSHTTPWebDispatcher>(dispatcher);
    CreateComponent<server::TDSServerClass>(server::TDSServerClass::TSettings{
        .Name = "TypedClass",
        .Server = &host,
        .OnGetClass = [](server::TDSServerClass&, const TServerClass*& serverClass) {
          // Storing the address is enough, since the description is a static object that outlives
          // the callback.
          serverClass = &TTypedMethods::ServerClass();
        }});
    DoCreate();
  }
};

} // namespace typedtest

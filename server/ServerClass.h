#pragma once
// Server classes by declaration.
//
// A server class is an ordinary C++ class derived from hosting::TComponent plus one
// declaration that names it, its unit, its base (when that is a server class too) and
// its callable methods with their parameter names:
//
//   const TServerClass& TServerMethods1::ServerClass() {
//     static const TServerClass Class =
//         DeclareServerClass<TServerMethods1>("TServerMethods1", "ServerMethodsUnit1")
//             .Method<&TServerMethods1::EchoString>("EchoString", "Value")
//             .Method<&TServerMethods1::ReverseString>("ReverseString", "Value");
//     return Class;
//   }
//
// Declared types and directions come from the member function's signature, so the
// declaration cannot disagree with the code:
//
//   declared type   in                       var                     out
//   string          std::u16string           std::u16string&         std::u16string*
//   string          std::string (UTF-8)      std::string&            std::string*
//   WideString      WideString               WideString&             WideString*
//   Integer         int32_t                  int32_t&                int32_t*
//   Boolean         bool                     bool&                   bool*
//   number N        T                        T&                      T*
//   class C         const C*                 std::unique_ptr<C>&     std::unique_ptr<C>*
//
// where the number types N and their C++ types T are ShortInt int8_t, SmallInt int16_t,
// Int64 int64_t, Byte uint8_t, Word uint16_t, LongWord uint32_t, UInt64 uint64_t,
// Single float and Double double. In parameters may also be taken by const reference.
// Results are returned by value, class types as std::unique_ptr<C>. The classes C are TJSONValue,
// TJSONObject, TJSONArray, TJSONString, TJSONNumber, TDBReader, TDBConnection, TDBCallback, TStream
// (bytes: the request body in, the reply's body out) and TObject (any other object,
// which travels in its JSON form).

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hosting/Component.h"
#include "server/AuthenticationManager.h"
#include "server/BinaryStream.h"
#include "server/DBTypes.h"
#include "server/DBValue.h"
#include "server/Json.h"
#include "server/MethodParametersTable.h"
#include "server/TypeRules.h"
#include "server/UnicodeText.h"

namespace server {

class TDSServerTables;

struct TParamDecl {
  std::string Name;
  TTypeInfo Type;
  TParamMode Mode = TParamMode::In;
};

// Calls the method on instance: values holds one carrier per declared parameter, then
// one for the result when there is one.
using TInvoker = void (*)(hosting::TComponent& instance, std::span<TDBValue* const> values);

// What a description of the method says beyond its parameters.
struct TMethodNote {
  // False for a method kept for its signature that always refuses the call.
  bool Offered = true;
  // The result's JSON shape: a JSON Schema text, named for the clients' types.
  std::string ResultSchemaName;
  std::string ResultSchema;
};

struct TMethodDecl {
  std::string Name;
  std::vector<TParamDecl> Params;
  std::optional<TTypeInfo> Result;
  TInvoker Invoke = nullptr;
  TRoleRule Roles{};                    // on top of the class's
  std::vector<TDeclaredAnswer> Answers; // statuses the method may raise with EDSHTTPError
  TMethodNote Note{};
};

// The note of a method of a declared class (its own or inherited), when it has one.
std::optional<TMethodNote> DeclaredMethodNote(std::string_view className,
                                              std::string_view methodName);

// Builds an instance for a host; built-in classes read the host's tables.
using TInstanceFactory =
    std::function<std::unique_ptr<hosting::TComponent>(const TDSServerTables& tables)>;

// A class reference as the host and its registrations see it.
class TServerClass {
public:
  TServerClass(std::string className, std::string unitName, const TServerClass* base,
               std::vector<TMethodDecl> methods, TInstanceFactory factory, TRoleRule roles = {});

  const std::string& ClassName() const { return FClassName; }
  const std::string& UnitName() const { return FUnitName; }
  const TServerClass* Base() const { return FBase; }
  const std::vector<TMethodDecl>& OwnMethods() const { return FMethods; }
  // Who may call the class's methods, its bases' included.
  const TRoleRule& Roles() const { return FRoles; }
  // The class's own methods in declaration order, then its bases', nearest base first.
  std::vector<const TMethodDecl*> Methods() const;
  // Raises when the class cannot be constructed (no factory).
  std::unique_ptr<hosting::TComponent> CreateInstance(const TDSServerTables& tables) const;

private:
  std::string FClassName;
  std::string FUnitName;
  const TServerClass* FBase;
  std::vector<TMethodDecl> FMethods;
  TInstanceFactory FFactory;
  TRoleRule FRoles;
};

namespace decl {

template <class T> struct TValueType;
template <> struct TValueType<std::u16string> {
  static TTypeInfo Info() { return {"string", {}, {}}; }
};
template <> struct TValueType<WideString> {
  static TTypeInfo Info() { return {"WideString", {}, {}}; }
};
template <> struct TValueType<int32_t> {
  static TTypeInfo Info() { return {"Integer", {}, {}}; }
};
template <> struct TValueType<bool> {
  static TTypeInfo Info() { return {"Boolean", {}, {}}; }
};
template <> struct TValueType<std::string> {
  static TTypeInfo Info() { return {"string", {}, {}}; }
};
#define RESTDESK_NUMBER_TYPE(Type, Name)                                                           \
  template <> struct TValueType<Type> {                                                            \
    static TTypeInfo Info() { return {Name, {}, {}}; }                                             \
  }
RESTDESK_NUMBER_TYPE(int8_t, "ShortInt");
RESTDESK_NUMBER_TYPE(int16_t, "SmallInt");
RESTDESK_NUMBER_TYPE(int64_t, "Int64");
RESTDESK_NUMBER_TYPE(uint8_t, "Byte");
RESTDESK_NUMBER_TYPE(uint16_t, "Word");
RESTDESK_NUMBER_TYPE(uint32_t, "LongWord");
RESTDESK_NUMBER_TYPE(uint64_t, "UInt64");
RESTDESK_NUMBER_TYPE(float, "Single");
RESTDESK_NUMBER_TYPE(double, "Double");
#undef RESTDESK_NUMBER_TYPE

// The number types other than Integer, which keeps its own carrier.
template <class V>
concept WiderInteger =
    std::is_integral_v<V> && !std::is_same_v<V, bool> && !std::is_same_v<V, int32_t>;

template <class T> struct TClassType;
#define RESTDESK_CLASS_TYPE(Class, Unit, ...)                                                      \
  template <> struct TClassType<Class> {                                                           \
    static TTypeInfo Info() { return {#Class, Unit, {#Class, __VA_ARGS__}}; }                      \
  }
RESTDESK_CLASS_TYPE(TObject, "System");
RESTDESK_CLASS_TYPE(TJSONValue, "DBJSON", "TObject");
RESTDESK_CLASS_TYPE(TJSONObject, "DBJSON", "TJSONValue", "TObject");
RESTDESK_CLASS_TYPE(TJSONArray, "DBJSON", "TJSONValue", "TObject");
RESTDESK_CLASS_TYPE(TJSONString, "DBJSON", "TJSONValue", "TObject");
RESTDESK_CLASS_TYPE(TJSONNumber, "DBJSON", "TJSONValue", "TObject");
RESTDESK_CLASS_TYPE(TDBReader, "DBCommon", "TObject");
RESTDESK_CLASS_TYPE(TDBConnection, "DBCommon", "TObject");
RESTDESK_CLASS_TYPE(TDBCallback, "DBJSON", "TObject");
RESTDESK_CLASS_TYPE(TStream, "Classes", "TObject");
#undef RESTDESK_CLASS_TYPE

template <class T>
concept ValueType = requires {
  TValueType<T>::Info();
};
template <class T>
concept ClassType = requires {
  TClassType<T>::Info();
};

[[noreturn]] void WrongCarrier(const TTypeInfo& type);

template <ValueType V> V LoadValue(const TDBValue& value) {
  if (value.IsNull())
    return V{};
  if constexpr (std::is_same_v<V, int32_t>) {
    if (const auto* number = value.Integer())
      return *number;
  } else if constexpr (std::is_same_v<V, bool>) {
    if (const auto* flag = value.Boolean())
      return *flag;
  } else if constexpr (WiderInteger<V> && std::is_signed_v<V>) {
    // Binding checked the range; a carrier set otherwise must not wrap either.
    if (const auto* number = value.Int64(); number && std::in_range<V>(*number))
      return static_cast<V>(*number);
  } else if constexpr (WiderInteger<V>) {
    if (const auto* number = value.UInt64(); number && std::in_range<V>(*number))
      return static_cast<V>(*number);
  } else if constexpr (std::is_same_v<V, double>) {
    if (const auto* number = value.Double())
      return *number;
  } else if constexpr (std::is_same_v<V, float>) {
    if (const auto* number = value.Single())
      return *number;
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (const auto* text = value.String())
      return Utf16ToUtf8(*text);
  } else {
    if (const auto* text = value.String())
      return V(*text);
  }
  WrongCarrier(TValueType<V>::Info());
}

template <ValueType V> void StoreValue(TDBValue& target, V&& value) {
  if constexpr (std::is_same_v<V, int32_t>)
    target.SetInteger(value);
  else if constexpr (std::is_same_v<V, bool>)
    target.SetBoolean(value);
  else if constexpr (WiderInteger<V> && std::is_signed_v<V>)
    target.SetInt64(value);
  else if constexpr (WiderInteger<V>)
    target.SetUInt64(value);
  else if constexpr (std::is_same_v<V, double>)
    target.SetDouble(value);
  else if constexpr (std::is_same_v<V, float>)
    target.SetSingle(value);
  else if constexpr (std::is_same_v<V, std::string>)
    target.SetString(Utf8ToUtf16(value));
  else
    target.SetString(std::u16string(std::move(value)));
}

template <ClassType C> const C* PeekObject(const TDBValue& value) {
  const TObject* object = value.Object();
  if (!object && !value.IsNull())
    WrongCarrier(TClassType<C>::Info());
  const C* typed = dynamic_cast<const C*>(object);
  if (object && !typed)
    WrongCarrier(TClassType<C>::Info());
  return typed;
}

template <ClassType C> std::unique_ptr<C> TakeObject(TDBValue& value) {
  PeekObject<C>(value);
  return std::unique_ptr<C>(static_cast<C*>(value.TakeObject().release()));
}

// How one C++ parameter type is declared, loaded from its carrier, passed and stored back.
template <class A> struct TArg;

template <ValueType V> struct TArg<V> {
  using Slot = V;
  static constexpr TParamMode Mode = TParamMode::In;
  static TTypeInfo Type() { return TValueType<V>::Info(); }
  static Slot Load(TDBValue& value) { return LoadValue<V>(value); }
  static V&& Pass(Slot& slot) { return std::move(slot); }
  static void StoreBack(TDBValue&, Slot&) {}
};
template <ValueType V> struct TArg<const V&> : TArg<V> {
  static const V& Pass(V& slot) { return slot; }
};
template <ValueType V> struct TArg<V&> : TArg<V> {
  static constexpr TParamMode Mode = TParamMode::Var;
  static V& Pass(V& slot) { return slot; }
  static void StoreBack(TDBValue& value, V& slot) { StoreValue<V>(value, std::move(slot)); }
};
template <ValueType V> struct TArg<V*> : TArg<V&> {
  static constexpr TParamMode Mode = TParamMode::Out;
  static V Load(TDBValue&) { return V{}; }
  static V* Pass(V& slot) { return &slot; }
};

template <ClassType C> struct TArg<const C*> {
  using Slot = const C*;
  static constexpr TParamMode Mode = TParamMode::In;
  static TTypeInfo Type() { return TClassType<C>::Info(); }
  static Slot Load(TDBValue& value) { return PeekObject<C>(value); }
  static const C* Pass(Slot slot) { return slot; }
  static void StoreBack(TDBValue&, Slot) {}
};
template <ClassType C> struct TArg<std::unique_ptr<C>&> {
  using Slot = std::unique_ptr<C>;
  static constexpr TParamMode Mode = TParamMode::Var;
  static TTypeInfo Type() { return TClassType<C>::Info(); }
  static Slot Load(TDBValue& value) { return TakeObject<C>(value); }
  static Slot& Pass(Slot& slot) { return slot; }
  static void StoreBack(TDBValue& value, Slot& slot) { value.SetObject(std::move(slot)); }
};
template <ClassType C> struct TArg<std::unique_ptr<C>*> : TArg<std::unique_ptr<C>&> {
  using Slot = std::unique_ptr<C>;
  static constexpr TParamMode Mode = TParamMode::Out;
  static Slot Load(TDBValue&) { return nullptr; }
  static Slot* Pass(Slot& slot) { return &slot; }
};

template <class R> struct TResult;
template <> struct TResult<void> {
  static std::optional<TTypeInfo> Type() { return std::nullopt; }
};
template <ValueType V> struct TResult<V> {
  static std::optional<TTypeInfo> Type() { return TValueType<V>::Info(); }
  static void Store(TDBValue& target, V&& value) { StoreValue<V>(target, std::move(value)); }
};
template <ClassType C> struct TResult<std::unique_ptr<C>> {
  static std::optional<TTypeInfo> Type() { return TClassType<C>::Info(); }
  static void Store(TDBValue& target, std::unique_ptr<C>&& value) {
    target.SetObject(std::move(value));
  }
};

template <class C, class R, class... A> struct TSignature {
  using Class = C;
  static constexpr size_t Arity = sizeof...(A);

  static std::vector<TParamDecl> Params(const std::array<std::string, Arity>& names) {
    std::vector<TParamDecl> params;
    size_t i = 0;
    (params.push_back({names[i++], TArg<A>::Type(), TArg<A>::Mode}), ...);
    return params;
  }

  template <class Call, size_t... I>
  static void Invoke(Call&& call, std::span<TDBValue* const> values, std::index_sequence<I...>) {
    // Braced initialisation loads the arguments in parameter order.
    std::tuple<typename TArg<A>::Slot...> slots{TArg<A>::Load(*values[I])...};
    if constexpr (std::is_void_v<R>) {
      call(TArg<A>::Pass(std::get<I>(slots))...);
    } else {
      TResult<R>::Store(*values[sizeof...(A)], call(TArg<A>::Pass(std::get<I>(slots))...));
    }
    (TArg<A>::StoreBack(*values[I], std::get<I>(slots)), ...);
  }
};

template <auto M> struct TMethodOf;
template <class C, class R, class... A, R (C::*M)(A...)>
struct TMethodOf<M> : TSignature<C, R, A...> {
  static void Invoke(hosting::TComponent& instance, std::span<TDBValue* const> values) {
    C& self = dynamic_cast<C&>(instance);
    TSignature<C, R, A...>::Invoke(
        [&](auto&&... args) -> R { return (self.*M)(std::forward<decltype(args)>(args)...); },
        values, std::index_sequence_for<A...>{});
  }
  static std::optional<TTypeInfo> ResultType() { return TResult<R>::Type(); }
};
template <class C, class R, class... A, R (C::*M)(A...) const>
struct TMethodOf<M> : TSignature<C, R, A...> {
  static void Invoke(hosting::TComponent& instance, std::span<TDBValue* const> values) {
    const C& self = dynamic_cast<const C&>(instance);
    TSignature<C, R, A...>::Invoke(
        [&](auto&&... args) -> R { return (self.*M)(std::forward<decltype(args)>(args)...); },
        values, std::index_sequence_for<A...>{});
  }
  static std::optional<TTypeInfo> ResultType() { return TResult<R>::Type(); }
};

} // namespace decl

template <class T> class TServerClassBuilder {
public:
  TServerClassBuilder(std::string className, std::string unitName)
      : FClassName(std::move(className)), FUnitName(std::move(unitName)) {
    if constexpr (std::is_default_constructible_v<T>)
      FFactory = [](const TDSServerTables&) { return std::make_unique<T>(); };
  }

  // The base class's methods follow this class's own.
  TServerClassBuilder&& Inherits(const TServerClass& base) && {
    FBase = &base;
    return std::move(*this);
  }

  template <auto M, class... Names>
  TServerClassBuilder&& Method(std::string name, Names&&... paramNames) && {
    using TMethod = decl::TMethodOf<M>;
    static_assert(std::is_base_of_v<typename TMethod::Class, T>, "method of another class");
    static_assert(sizeof...(Names) == TMethod::Arity, "one name per parameter");
    FMethods.push_back({std::move(name),
                        TMethod::Params({std::string(std::forward<Names>(paramNames))...}),
                        TMethod::ResultType(),
                        &TMethod::Invoke,
                        {},
                        {},
                        {}});
    return std::move(*this);
  }

  // Declares a status the method last declared may answer (with EDSHTTPError), so the
  // interface descriptions list it.
  TServerClassBuilder&& Answers(int statusCode, std::string description) && {
    if (FMethods.empty())
      throw std::logic_error("Answers() follows the Method() it describes");
    FMethods.back().Answers.push_back({statusCode, std::move(description)});
    return std::move(*this);
  }

  // The method declared last always refuses; descriptions leave it out.
  TServerClassBuilder&& NotOffered() && {
    if (FMethods.empty())
      throw std::logic_error("NotOffered() follows the Method() it describes");
    FMethods.back().Note.Offered = false;
    return std::move(*this);
  }

  // The JSON shape of the result of the method declared last, as a JSON Schema text;
  // descriptions give it under name.
  TServerClassBuilder&& ResultSchema(std::string name, std::string schema) && {
    if (FMethods.empty())
      throw std::logic_error("ResultSchema() follows the Method() it describes");
    FMethods.back().Note.ResultSchemaName = std::move(name);
    FMethods.back().Note.ResultSchema = std::move(schema);
    return std::move(*this);
  }

  // Who may call the method declared last; a call must pass its class's rule too.
  TServerClassBuilder&& Roles(std::vector<std::string> allowed,
                              std::vector<std::string> denied = {}) && {
    if (FMethods.empty())
      throw std::logic_error("Roles() follows the Method() it applies to");
    FMethods.back().Roles = {std::move(allowed), std::move(denied)};
    return std::move(*this);
  }

  // Who may call any method of the class.
  TServerClassBuilder&& ClassRoles(std::vector<std::string> allowed,
                                   std::vector<std::string> denied = {}) && {
    FRoles = {std::move(allowed), std::move(denied)};
    return std::move(*this);
  }

  TServerClassBuilder&& Factory(TInstanceFactory factory) && {
    FFactory = std::move(factory);
    return std::move(*this);
  }

  operator TServerClass() && {
    return TServerClass(std::move(FClassName), std::move(FUnitName), FBase, std::move(FMethods),
                        std::move(FFactory), std::move(FRoles));
  }

private:
  std::string FClassName;
  std::string FUnitName;
  const TServerClass* FBase = nullptr;
  std::vector<TMethodDecl> FMethods;
  TInstanceFactory FFactory;
  TRoleRule FRoles;
};

template <class T>
TServerClassBuilder<T> DeclareServerClass(std::string className, std::string unitName) {
  static_assert(std::is_base_of_v<hosting::TComponent, T>, "server classes are components");
  return TServerClassBuilder<T>(std::move(className), std::move(unitName));
}

} // namespace server

/*
 * Generates the JavaScript client text for a server's classes and, on request, matching TypeScript
 * declarations. WriteProxy picks the sink, filters the metadata through IsClassSelected and
 * IsMethodSelected, then emits a constructor per class, a function per method and a closing list
 * of names. For each method, Verb must run before CallName, because the verb tells CallName which
 * prefix to cut. WriteMethod and WriteDeclarations walk the parameters in the same order and share
 * the type tables and HasURLCompanion, so a change to the shape of a generated function has to be
 * made in both.
 */
#include "proxy/JavaScriptProxyWriter.h"

#include "proxy/ClientCall.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace proxy {

namespace {

// A method with a parameter or result of a type outside this list is left out of the proxy
// altogether. HasURLCompanion consults the list too.
constexpr std::array<int, 24> SupportedTypes = {
    dbtype::ZString,   dbtype::WideString, dbtype::Bool,   dbtype::Int8,        dbtype::Int16,
    dbtype::Int32,     dbtype::Int64,      dbtype::UInt8,  dbtype::UInt16,      dbtype::UInt32,
    dbtype::UInt64,    dbtype::Double,     dbtype::Single, dbtype::Currency,    dbtype::Bcd,
    dbtype::Date,      dbtype::DateTime,   dbtype::Time,   dbtype::TimeStamp,   dbtype::Json,
    dbtype::ArrayType, dbtype::Unnamed30,  dbtype::Table,  dbtype::BinaryStream};

// Values that cannot travel in a URL path segment.
constexpr std::array<int, 9> NonURLTypes = {
    dbtype::Json,      dbtype::Unnamed30, dbtype::Table, dbtype::Bytes,       dbtype::VarBytes,
    dbtype::ArrayType, dbtype::Unnamed31, dbtype::Blob,  dbtype::BinaryStream};

// Results the executor may have left in the session cache.
constexpr std::array<int, 4> CacheTypes = {dbtype::Unnamed30, dbtype::Table, dbtype::BinaryStream,
                                           dbtype::Blob};

template <size_t N> bool Contains(const std::array<int, N>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Ties the start of a method name to the HTTP verb it is called with.
struct TVerbPrefix {
  const char* Prefix;
  const char* Verb;
};
// Verb reads this table from prefix to verb and CallName from verb back to prefix, so each verb
// may appear in one row only. With a second row for the same verb, CallName would cut by the
// length of the first.
constexpr std::array<TVerbPrefix, 3> VerbPrefixes = {
    {{"accept", "PUT"}, {"update", "POST"}, {"cancel", "DELETE"}}};

// Compares without regard to case. The size test has to come first: std::equal is given no end for
// b and would read past it if b were shorter.
bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because std::tolower is undefined for negative values, which a
           // plain char above 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsAdminClass(const std::string& className) {
  return SameTextAscii(className, "DSAdmin");
}

// Joins the input parameters as "A, B", giving an empty string when there are none. WriteMethod
// uses the text both as the formal parameter list and as the array handed to the executor, so the
// two cannot drift apart.
std::string InputNames(const TDSProxyMethod& method) {
  std::string names;
  for (const auto& p : method.Parameters) {
    if (!IsInputParameter(p))
      continue;
    if (!names.empty())
      names += ", ";
    names += p.ParameterName;
  }
  return names;
}

// Counts the values the server sends back, with the function result among them. Zero means the
// generated function returns nothing.
int OutputSlots(const TDSProxyMethod& method) {
  return static_cast<int>(std::count_if(method.Parameters.begin(), method.Parameters.end(),
                                        [](auto& p) { return IsOutputParameter(p); }));
}

std::string DirectionText(int direction) {
  switch (direction) {
  case server::dcIn:
    return " [in]";
  case server::dcOut:
    return " [out]";
  case server::dcInOut:
    return " [in/out]";
  // A return parameter lands here and gets no suffix, since its line already starts with
  // "@return".
  default:
    return "";
  }
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

} // namespace

// --- Descriptor

std::unique_ptr<TDSCustomProxyWriter> TDSClientProxyWriterJavaScript::CreateProxyWriter() const {
  auto writer = std::make_unique<TDSJavaScriptProxyWriter>();
  // The flag is false by default, so a writer created elsewhere emits no "_URL" functions unless
  // its creator sets the flag as well.
  writer->GenerateURLFunctions = true;
  return writer;
}

TDSProxyWriterProperties TDSClientProxyWriterJavaScript::Properties() const {
  TDSProxyWriterProperties properties;
  properties.Language = "Java Script";
  properties.Features = {TDSProxyFeature::feRESTClient};
  properties.DefaultExcludeClasses = "DSMetadata";
  properties.DefaultExcludeMethods = "AS_*";
  properties.DefaultEncoding = TDSProxyEncoding::UTF8;
  return properties;
}

std::vector<TDSProxyFileDescription> TDSClientProxyWriterJavaScript::FileDescriptions() const {
  // Only the script itself is offered here. WriteProxy also serves the declarations ID, but only
  // when a sink has been set up for it.
  return {{ImplementationFileID, ".js"}};
}

// --- Selection

bool TDSJavaScriptProxyWriter::IsMethodSelected(const TDSProxyMethod& method) {
  // The name filter runs first, then the type check over all parameters, the result included. One
  // unsupported type rejects the method.
  if (!IncludeMethodName(method.ProxyMethodName))
    return false;
  for (const auto& p : method.Parameters)
    if (!Contains(SupportedTypes, p.DataType))
      return false;
  // A wide-string result is not a plain string for the browser side.
  const TDSProxyParameter* result = method.ReturnParameter();
  // Only the result is held to this rule; wide-string parameters pass. The server type name
  // decides, in any letter case: "String" is accepted, "WideString" is not.
  if (result && result->DataType == dbtype::WideString) {
    std::string lower = result->TypeName;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "string")
      return false;
  }
  return true;
}

bool TDSJavaScriptProxyWriter::IsClassSelected(const TDSProxyClass& proxyClass) {
  // DSMetadata is refused in any letter case, even when the name filter would let it through.
  if (SameTextAscii(proxyClass.ProxyClassName, "DSMetadata") ||
      !IncludeClassName(proxyClass.ProxyClassName))
    return false;
  // A class without a single selected method is dropped, so no empty constructor and no empty
  // entry in the class list is written.
  return std::any_of(proxyClass.Methods.begin(), proxyClass.Methods.end(),
                     [this](const TDSProxyMethod& m) { return IsMethodSelected(m); });
}

// --- Verb and call name

std::string TDSJavaScriptProxyWriter::Verb(const std::string& className,
                                           const TDSProxyMethod& method) {
  // The prefix match is case-sensitive and needs at least one character after the prefix:
  // "updateOrder" gives POST, while "update" and "UpdateOrder" go on to the checks below. The
  // prefix wins over those checks, for the admin class too.
  const std::string& name = method.ProxyMethodName;
  for (const auto& vp : VerbPrefixes) {
    std::string_view prefix = vp.Prefix;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
      return vp.Verb;
  }
  if (!IsAdminClass(className) || method.Parameters.empty())
    return "GET";
  // Searches from the back, so only the last input parameter decides; outputs and the result after
  // it are skipped. If that input cannot go into a URL segment, the admin method is posted.
  auto lastInput = std::find_if(method.Parameters.rbegin(), method.Parameters.rend(),
                                [](auto& p) { return IsInputParameter(p); });
  if (lastInput != method.Parameters.rend() && Contains(NonURLTypes, lastInput->DataType))
    return "POST";
  return "GET";
}

std::string TDSJavaScriptProxyWriter::CallName(const std::string& className,
                                               const TDSProxyMethod& method,
                                               const std::string& verb) {
  // The verb has to be the one Verb returned for this same method. The prefix is cut by length
  // without being compared again, so another verb would remove the wrong characters. For example,
  // "updateOrder" with POST becomes "Order", and a GET method matches no row and keeps its name.
  const std::string& name = method.ProxyMethodName;
  // Admin methods keep their full name even when a prefix chose the verb, so "updateX" is sent as
  // "updateX" with POST.
  if (IsAdminClass(className))
    return name;
  // The server puts the prefix back from the verb.
  for (const auto& vp : VerbPrefixes) {
    std::string_view prefix = vp.Prefix;
    if (verb == vp.Verb && name.size() > prefix.size())
      return name.substr(prefix.size());
  }
  return name;
}

bool TDSJavaScriptProxyWriter::IsNonURLType(int dataType) {
  return Contains(NonURLTypes, dataType);
}

// --- Text

std::string TDSJavaScriptProxyWriter::FormatTimeStamp(std::chrono::system_clock::time_point when) {
  std::time_t time = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's own structure, unlike localtime, whose static result other
  // threads could overwrite.
  localtime_r(&time, &local);
  std::ostringstream out;
  // std::locale("") throws std::runtime_error when the environment names a locale that is not
  // installed. The classic locale then stands in, so a header can still be written.
  try {
    out.imbue(std::locale(""));
  } catch (const std::runtime_error&) {
    out.imbue(std::locale::classic()); // the environment names no installed locale
  }
  out << std::put_time(&local, "%x") << ' ' << std::put_time(&local, "%X");
  return out.str();
}

std::vector<const TDSProxyClass*> TDSJavaScriptProxyWriter::SelectedClasses() {
  // The pointers refer to elements of the metadata's class list, so that list must not change
  // while they are in use.
  std::vector<const TDSProxyClass*> selected;
  for (const auto& proxyClass : Metadata().Classes)
    if (IsClassSelected(proxyClass))
      selected.push_back(&proxyClass);
  return selected;
}

void TDSJavaScriptProxyWriter::WriteProxy() {
  // The script is written when it has a sink, and also when neither ID has one, which makes it the
  // default output. Only a caller that supplies the declarations sink alone gets no script.
  if (HasSink(ImplementationFileID) || !HasSink(DeclarationsFileID)) {
    SetSink(ImplementationFileID);
    WriteHeader();
    std::vector<const TDSProxyClass*> written = SelectedClasses();
    for (const TDSProxyClass* proxyClass : written)
      WriteClass(*proxyClass);
    WriteClassList(written);
  }
  if (HasSink(DeclarationsFileID)) {
    SetSink(DeclarationsFileID);
    WriteDeclarations(SelectedClasses());
  }
}

// Carries no time stamp, unlike WriteHeader, so the note is the same on every run.
void TDSJavaScriptProxyWriter::WriteGeneratedNote() {
  WriteLine("// ");
  WriteLine("// Created by the proxy generator.");
  WriteLine("// ");
  WriteLine("");
}

void TDSJavaScriptProxyWriter::WriteHeader() {
  WriteLine("// ");
  WriteLine("// Created by the proxy generator.");
  WriteLine("// " + FormatTimeStamp(std::chrono::system_clock::now()));
  WriteLine("// ");
  WriteLine("");
}

void TDSJavaScriptProxyWriter::WriteClass(const TDSProxyClass& proxyClass) {
  const std::string& name = proxyClass.ProxyClassName;
  WriteLine("function " + name + "(connectionInfo)");
  WriteLine("{");
  Indent();
  // The executor is bound to the class name once here; the method functions reach it through
  // "this" and pass only their own call name.
  WriteLine("this.executor = new ServerFunctionExecutor(" + Quoted(name) + ",connectionInfo);");
  for (const auto& method : proxyClass.Methods)
    if (IsMethodSelected(method))
      WriteMethod(name, method);
  Outdent();
  WriteLine("}");
  WriteLine("");
}

void TDSJavaScriptProxyWriter::WriteMethod(const std::string& className,
                                           const TDSProxyMethod& method) {
  const std::string& name = method.ProxyMethodName;
  const std::string inputs = InputNames(method);
  // The generated function names only its inputs; what follows them is read by position from
  // "arguments". With two inputs, arguments[2] is the callback, arguments[3] the request filters
  // and arguments[4] the accept value. InputCount must therefore agree with the number of names in
  // InputNames.
  const std::string n = std::to_string(method.InputCount());
  const std::string n1 = std::to_string(method.InputCount() + 1);
  const std::string n2 = std::to_string(method.InputCount() + 2);
  const bool hasOutput = OutputSlots(method) > 0;
  const std::string verb = Verb(className, method);
  const std::string callName = CallName(className, method, verb);

  WriteLine("");
  if (!method.Parameters.empty()) {
    WriteLine("/*");
    for (const auto& p : method.Parameters) {
      // The result has the fixed name "result" in the generated text, whatever the metadata calls
      // it.
      const bool isResult = p.ParameterDirection == server::dcReturn;
      WriteLine(std::string(" * ") + (isResult ? "@return " : "@param ") +
                (isResult ? "result" : p.ParameterName) + DirectionText(p.ParameterDirection) +
                " - Type on server: " + p.TypeName);
    }
    WriteLine(" */");
  }

  WriteLine("this." + name + " = function(" + inputs + ") {");
  Indent();
  // The reply is kept only when there are outputs, and the "true" or "false" argument tells the
  // executor the same thing.
  WriteLine(std::string(hasOutput ? "var returnObject = " : "") + "this.executor.executeMethod(" +
            Quoted(callName) + ", " + Quoted(verb) + ", [" + inputs + "], arguments[" + n + "], " +
            (hasOutput ? "true" : "false") + ", arguments[" + n1 + "], arguments[" + n2 + "]);");
  if (hasOutput) {
    // The loose comparison with null also matches undefined, so leaving the callback out means a
    // synchronous call. When a callback is given, the generated function returns nothing.
    WriteLine("if (arguments[" + n + "] == null) {");
    Indent();
    // A reply whose result is not an array, such as an error object, skips the unpacking and is
    // returned to the caller as it came.
    WriteLine("if (returnObject != null && returnObject.result != null && "
              "isArray(returnObject.result)) {");
    Indent();
    WriteLine("var resultArray = returnObject.result;");
    WriteLine("var resultObject = new Object();");
    // Advances on output parameters only, because the result array holds no entry for plain
    // inputs. For A [in], B [in/out] and a result, the text copies A from the argument, B from
    // resultArray[0] and result from resultArray[1].
    int slot = 0;
    bool cached = false;
    for (const auto& p : method.Parameters) {
      if (!IsOutputParameter(p)) {
        WriteLine("resultObject." + p.ParameterName + " = " + p.ParameterName + ";");
        continue;
      }
      const std::string field =
          p.ParameterDirection == server::dcReturn ? std::string("result") : p.ParameterName;
      WriteLine("resultObject." + field + " = resultArray[" + std::to_string(slot++) + "];");
      // One output of a cacheable type is enough to add the cache fields, and they are added once
      // per method, not per output.
      cached = cached || Contains(CacheTypes, p.DataType);
    }
    if (cached) {
      // Tested at run time in the browser, since a cacheable type does not mean that the reply
      // really carries a cache entry. This is why the declarations mark both fields as optional.
      WriteLine("if (returnObject.cacheId != null && returnObject.cmdIndex != null) {");
      Indent();
      WriteLine("resultObject._cacheId = returnObject.cacheId;");
      WriteLine("resultObject._cmdIndex = returnObject.cmdIndex;");
      Outdent();
      WriteLine("}");
    }
    WriteLine("return resultObject;");
    Outdent();
    WriteLine("}");
    WriteLine("return returnObject;");
    Outdent();
    WriteLine("}");
  }
  Outdent();
  WriteLine("};");

  if (HasURLCompanion(method)) {
    WriteLine("");
    WriteLine("this." + name + "_URL = function(" + inputs + ") {");
    Indent();
    // Uses the same call name and verb as the method itself. Here arguments[n] holds the request
    // filters, as this function takes no callback, and the URL is the first element of what
    // getMethodURL returns.
    WriteLine("return this.executor.getMethodURL(" + Quoted(callName) + ", " + Quoted(verb) +
              ", [" + inputs + "], arguments[" + n + "])[0];");
    Outdent();
    WriteLine("};");
  }
}

bool TDSJavaScriptProxyWriter::HasURLCompanion(const TDSProxyMethod& method) {
  // Only inputs are checked, since outputs never become part of the URL. A method without inputs
  // therefore qualifies.
  const bool urlable = std::all_of(method.Parameters.begin(), method.Parameters.end(), [](auto& p) {
    return !IsInputParameter(p) ||
           (Contains(SupportedTypes, p.DataType) && !Contains(NonURLTypes, p.DataType));
  });
  // The name filter is asked again with the suffixed name, so a companion can be excluded while
  // its method stays.
  return GenerateURLFunctions && urlable && IncludeMethodName(method.ProxyMethodName + "_URL");
}

void TDSJavaScriptProxyWriter::WriteClassList(const std::vector<const TDSProxyClass*>& classes) {
  WriteLine("var JSProxyClassList = {");
  Indent();
  for (size_t i = 0; i < classes.size(); ++i) {
    std::string names;
    // Applies the same filter as WriteClass, so the list names exactly the functions that were
    // generated, without their "_URL" companions.
    for (const auto& method : classes[i]->Methods) {
      if (!IsMethodSelected(method))
        continue;
      if (!names.empty())
        names += ",";
      names += Quoted(method.ProxyMethodName);
    }
    // The comma goes after every entry but the last.
    WriteLine(Quoted(classes[i]->ProxyClassName) + ": [" + names + "]" +
              (i + 1 < classes.size() ? "," : ""));
  }
  Outdent();
  WriteLine("};");
  WriteLine("");
}

// --- Declarations

namespace {

// "{ A: string; result: number }"
std::string ObjectType(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "{ ";
  for (size_t i = 0; i < fields.size(); ++i)
    text += (i ? "; " : "") + fields[i].first + ": " + fields[i].second;
  return text + " }";
}

} // namespace

// Describes the functions WriteMethod generates, so parameter order, result fields and optional
// arguments must match it. The fixed interfaces come first, then one class per selected class,
// then the class list.
void TDSJavaScriptProxyWriter::WriteDeclarations(const std::vector<const TDSProxyClass*>& classes) {
  WriteGeneratedNote();
  WriteLine("// Types of the classes in serverfunctions.js, which call the server through");
  WriteLine("// ServerFunctionExecutor.js.");
  WriteLine("");
  WriteLine("interface ServerFunctionConnectionInfo {");
  Indent();
  WriteLine("urlPath?: string;");
  WriteLine("host?: string;");
  WriteLine("port?: string | number;");
  WriteLine("protocol?: string;");
  WriteLine("// Credentials for a server that requires a login: a user and a password (Basic),");
  WriteLine("// or a token (Bearer), sent with every call.");
  WriteLine("user?: string;");
  WriteLine("password?: string;");
  WriteLine("token?: string;");
  Outdent();
  WriteLine("}");
  WriteLine("");
  WriteLine("interface ServerFunctionTable {");
  Indent();
  WriteLine("table: string;");
  WriteLine("columns: string[];");
  WriteLine("rows: unknown[][];");
  Outdent();
  WriteLine("}");
  WriteLine("");
  WriteLine("interface ServerFunctionError {");
  Indent();
  WriteLine("error: string;");
  Outdent();
  WriteLine("}");
  WriteLine("");
  WriteLine("// Converter parameters: an object such as {\"ss.c\": 5}, or a query string.");
  WriteLine(
      "type ServerFunctionRequestFilters = string | Record<string, string | number | boolean>;");
  WriteLine("");

  const std::string table = "ServerFunctionTable";
  for (const TDSProxyClass* proxyClass : classes) {
    WriteLine("declare class " + proxyClass->ProxyClassName + " {");
    Indent();
    WriteLine("constructor(connectionInfo?: ServerFunctionConnectionInfo);");
    for (const auto& method : proxyClass->Methods) {
      if (!IsMethodSelected(method))
        continue;
      const std::string& name = method.ProxyMethodName;
      std::string inputs;
      // Gathers every field of the object a synchronous call returns, inputs included, because the
      // generated code copies those back. "slots" gathers the outputs alone, which is what a
      // callback receives.
      std::vector<std::pair<std::string, std::string>> echoed; // the synchronous reply
      std::string slots;                                       // the reply's result array
      bool cached = false;
      for (const auto& p : method.Parameters) {
        // The classic executor hands over a stream reply as its text, not as a Blob.
        const std::string type = p.DataType == dbtype::BinaryStream ? std::string("unknown")
                                                                    : TypeScriptTypeOf(p, table);
        // Each input ends in ", " so that the callback parameter can follow directly, and a method
        // without inputs needs no special case.
        if (IsInputParameter(p))
          inputs += p.ParameterName + ": " + type + ", ";
        if (!IsOutputParameter(p)) {
          echoed.emplace_back(p.ParameterName, type);
          continue;
        }
        echoed.emplace_back(OutputName(p), type);
        slots += (slots.empty() ? "" : ", ") + type;
        cached = cached || Contains(CacheTypes, p.DataType);
      }
      if (cached) {
        // The question mark is part of the text and makes the field optional in TypeScript.
        echoed.emplace_back("_cacheId?", "number");
        echoed.emplace_back("_cmdIndex?", "number");
      }
      const bool hasOutput = OutputSlots(method) > 0;
      // The error type is joined in because the generated code hands back unchanged any reply it
      // cannot unpack. Without outputs the function returns nothing, hence void.
      const std::string syncResult =
          hasOutput ? ObjectType(echoed) + " | ServerFunctionError" : std::string("void");
      const std::string reply = "{ result: [" + slots + "] } | ServerFunctionError";
      const std::string extras =
          "requestFilters?: ServerFunctionRequestFilters, accept?: boolean | string";
      WriteLine("");
      WriteLine("/** " + proxyClass->ProxyClassName + "." + name + ", waiting for the reply. */");
      // The first overload has an optional null callback and returns the reply; the second
      // requires a function and returns void. TypeScript picks between them by that argument. For
      // an input A and a string result, the first reads "A: ..., callback?: null, ..." and returns
      // "{ A: ...; result: string } | ServerFunctionError".
      WriteLine(name + "(" + inputs + "callback?: null, " + extras + "): " + syncResult + ";");
      WriteLine("/** " + proxyClass->ProxyClassName + "." + name +
                ", handing the reply to callback. */");
      WriteLine(name + "(" + inputs + "callback: (reply: " + reply + ", status: number) => void, " +
                extras + "): void;");
      // Asks the same question as WriteMethod, so a companion is declared only where one is
      // generated.
      if (HasURLCompanion(method))
        WriteLine(name + "_URL(" + inputs +
                  "requestFilters?: ServerFunctionRequestFilters): string;");
    }
    Outdent();
    WriteLine("}");
    WriteLine("");
  }
  WriteLine("declare var JSProxyClassList: {");
  Indent();
  for (const TDSProxyClass* proxyClass : classes)
    WriteLine(proxyClass->ProxyClassName + ": string[];");
  Outdent();
  WriteLine("};");
}

} // namespace proxy

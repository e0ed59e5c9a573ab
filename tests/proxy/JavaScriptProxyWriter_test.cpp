/*
 * Runs whole proxy generations into a scratch directory and compares the resulting JavaScript
 * text, often down to the byte. Table rows go through Generate, which feeds them to a provider,
 * writes the file and returns its content; ClassPart, SplitCrlf and Header then cut out the piece
 * a test looks at. The ProgramProxy tests share one text generated from the program's own table,
 * while the other tests that generate build small tables and generate anew. Expected texts are
 * written with plain line feeds and pass through Crlf where they are compared with whole generated
 * lines.
 */
#include "proxy/JavaScriptProxyWriter.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "proxy/ProxyGenerator.h"
#include "proxy/ProxyTestSupport.h"
#include "support/TypedMethods.h"

namespace {

using namespace proxytest;

// The three bytes of the UTF-8 byte order mark. The tests skip them with Bom.size() before they
// split the text into lines.
const std::string Bom = "\xEF\xBB\xBF";

// Generates the proxy for the table with this program's settings and the given masks.
std::string Generate(const TMethodParametersTable& table,
                     const proxy::TDSProxyGeneratorSettings& masks = {}) {
  // Locals are destroyed in reverse order, so the generator goes before the provider it points to,
  // and the scratch directory goes last, after the file has been read into the return value.
  TScratchDir scratch;
  proxy::TDSServerMetaDataProvider provider;
  FeedTable(provider, table);
  proxy::TDSProxyGeneratorSettings settings = masks;
  settings.Writer = "Java Script REST";
  // Fills in the class exclusion only when the caller gave none, so a test that passes "*" gets
  // exactly that mask. The other mask lists pass through unchanged, blank ones included.
  if (settings.ExcludeClasses.empty())
    settings.ExcludeClasses = "DSMetadata";
  settings.TargetDirectory = scratch.Dir();
  settings.TargetUnitName = "serverfunctions.js";
  settings.Name = "DSProxyGenerator1";
  proxy::TDSProxyGenerator generator(settings);
  generator.SetMetaDataProvider(&provider);
  generator.Write();
  return ReadFile(scratch.Path() / "serverfunctions.js");
}

// Returns the lines without their CR LF. Because each line must be terminated, "a\r\n\r\n" gives
// {"a", ""} and no third, empty entry. Text behind the last line end is recorded as a failure and
// is not part of the returned lines.
std::vector<std::string> SplitCrlf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The condition assigns end before the body or the step reads it. Adding 2 steps over the CR LF
  // pair.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last line end";
  return lines;
}

// From "function C(connectionInfo)" through the empty line after its "}".
std::string ClassPart(const std::string& text, const std::string& className) {
  // The opening parenthesis and parameter in the searched text keep a class from matching another
  // whose name merely begins the same way.
  size_t start = text.find("function " + className + "(connectionInfo)\r\n");
  if (start == std::string::npos)
    return {};
  // Looks for a brace in the first column followed by an empty line. The braces that close methods
  // are indented and followed by a semicolon, so they do not end the part early.
  size_t end = text.find("\r\n}\r\n\r\n", start);
  // The 7 is the length of the closing pattern: CR LF, the brace, and two more CR LF pairs (2 + 1
  // + 4). The part therefore includes the empty line after the class.
  return text.substr(start, end + 7 - start);
}

// Builds the expected counterpart of what ClassPart cuts out: the constructor frame around the
// given method parts, with the line ends converted at the end, so that callers can write plain
// "\n".
std::string ClassText(const std::string& className, const std::string& methodParts) {
  return Crlf("function " + className + "(connectionInfo)\n{\n" +
              "  this.executor = new ServerFunctionExecutor(\"" + className +
              "\",connectionInfo);\n" + methodParts + "}\n\n");
}

// The stamp line is the third line, index 2, still with its leading "// ". A shorter text gives an
// empty string instead of an index out of range.
std::string Header(const std::string& text) {
  auto lines = SplitCrlf(text.substr(Bom.size()));
  return lines.size() > 2 ? lines[2] : std::string();
}

// --- The program's own proxy

class ProgramProxy : public testing::Test {
protected:
  // Runs once before the first test of the suite, so the tests read one generated text and must
  // not change it. The two clock readings enclose the write and bound the time stamp that can
  // appear in the header.
  static void SetUpTestSuite() {
    Before = std::chrono::system_clock::now();
    Text = new std::string(Generate(ProgramTable()));
    After = std::chrono::system_clock::now();
  }
  // Releases the shared text after the last test of the suite has run.
  static void TearDownTestSuite() { delete Text; }
  static std::string* Text;
  static std::chrono::system_clock::time_point Before, After;
};
// Static data members that are not inline need a definition outside the class. Text is a null
// pointer until SetUpTestSuite fills it.
std::string* ProgramProxy::Text;
std::chrono::system_clock::time_point ProgramProxy::Before, ProgramProxy::After;

// Accounts for the whole file in three pieces: the header, the DSAdmin class, and a stored tail
// with everything after it. DSAdmin itself is checked against AdminRows in a later test.
TEST_F(ProgramProxy, HeaderAndDSAdminPartLeadToTheGoldenTail) {
  const std::string& text = *Text;
  const std::string tail = ReadFile(std::string(RESTDESK_TEST_DATA_DIR) + "/proxy/program_tail.js");
  ASSERT_FALSE(tail.empty());
  // Keeps the subtraction on the next line from wrapping around when the generated text is shorter
  // than the stored tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // Takes the stamp line from the text itself, since it changes with each run. This test thus
  // fixes the lines around the stamp, and HeaderCarriesTheWriteTime checks its value.
  const std::string head =
      Bom + "// \r\n// Created by the proxy generator.\r\n" + Header(text) + "\r\n// \r\n\r\n";
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // scan the rest of the text.
  EXPECT_EQ(text.rfind(head, 0), 0u);
  // With the head matched at the start and the tail at the end, equal sizes leave no room for
  // extra bytes between the three pieces.
  EXPECT_EQ(head.size() + ClassPart(text, "DSAdmin").size() + tail.size(), text.size());
  EXPECT_EQ(text.find("DSMetadata"), std::string::npos);
}

TEST_F(ProgramProxy, EveryLineEndsInCrLf) {
  const std::string& text = *Text;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both directions are checked, because a LF without a CR before it and a CR without a LF after
    // it are different errors. The position tests come first, so neither end of the text is
    // overrun.
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
    if (text[i] == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  // The six characters are the end of the class list, its CR LF, and one empty line.
  EXPECT_EQ(text.substr(text.size() - 6), "};\r\n\r\n");
  // No line may end in a space except the bare "// " lines of the header. The empty() test must
  // come first, as back() is undefined on an empty string.
  for (const auto& line : SplitCrlf(text.substr(Bom.size())))
    EXPECT_TRUE(line.empty() || line.back() != ' ' || line == "// ") << line;
}

TEST_F(ProgramProxy, HeaderCarriesTheWriteTime) {
  // Drops the "// " in front of the stamp, which leaves the part FormatTimeStamp produces.
  std::string stamp = Header(*Text).substr(3);
  std::vector<std::string> allowed;
  // The stamp shows whole seconds, so the start is rounded down and each second up to After is
  // allowed. With Before at 10.7 and After at 12.1, the accepted seconds are 10, 11 and 12;
  // without the rounding, the loop would begin with a fraction and could stop one second short.
  for (auto t = std::chrono::floor<std::chrono::seconds>(Before); t <= After;
       t += std::chrono::seconds(1))
    allowed.push_back(proxy::TDSJavaScriptProxyWriter::FormatTimeStamp(t));
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), stamp), allowed.end()) << stamp;
}

// What the generated code for one DSAdmin method must look like. The test builds its search texts
// from these fields.
struct TAdminRow {
  const char* Method;
  // The JavaScript parameter list as it appears both in the function head and in the array passed
  // to the executor. Output parameters are not in it: NotifyCallback lists four names although it
  // also returns Response.
  const char* A;
  // The number of names in A. It is also the index of the first additional entry in the function's
  // arguments.
  int N;
  // The HTTP verb passed to executeMethod and getMethodURL.
  const char* V;
  // How many resultArray slots the function reads, counting output parameters and the result. Zero
  // means that the call's return value is not used at all.
  int K;
  // Whether the function copies _cacheId to its result object.
  bool Cache;
  // Whether a companion function with the suffix _URL follows the method.
  bool Url;
};

// The DSAdmin methods the proxy keeps, in table order.
const TAdminRow AdminRows[] = {
    {"GetPlatformName", "", 0, "GET", 1, false, true},
    {"ClearResources", "", 0, "GET", 1, false, true},
    {"FindPackages", "", 0, "GET", 1, true, true},
    {"FindClasses", "PackageName, ClassPattern", 2, "GET", 1, true, true},
    {"FindMethods", "PackageName, ClassPattern, MethodPattern", 3, "GET", 1, true, true},
    {"CreateServerClasses", "ClassReader", 1, "POST", 0, false, false},
    {"DropServerClasses", "ClassReader", 1, "POST", 0, false, false},
    {"CreateServerMethods", "MethodReader", 1, "POST", 0, false, false},
    {"DropServerMethods", "MethodReader", 1, "POST", 0, false, false},
    {"GetServerClasses", "", 0, "GET", 1, true, true},
    {"ListClasses", "", 0, "GET", 1, false, true},
    {"DescribeClass", "ClassName", 1, "GET", 1, false, true},
    {"ListMethods", "ClassName", 1, "GET", 1, false, true},
    {"DescribeMethod", "ServerMethodName", 1, "GET", 1, false, true},
    {"GetServerMethods", "", 0, "GET", 1, true, true},
    {"GetServerMethodParameters", "", 0, "GET", 1, true, true},
    {"GetDatabaseConnectionProperties", "", 0, "GET", 1, true, true},
    {"GetDSServerName", "", 0, "GET", 1, false, true},
    {"ConsumeClientChannel",
     "ChannelName, ClientManagerId, CallbackId, SecurityToken, ResponseData", 5, "POST", 1, false,
     false},
    {"ConsumeClientChannelTimeout",
     "ChannelName, ClientManagerId, CallbackId, SecurityToken, Timeout, ResponseData", 6, "POST", 1,
     false, false},
    {"CloseClientChannel", "ChannelName, ChannelId, SecurityToken", 3, "GET", 1, false, true},
    {"RegisterClientCallbackServer", "ChannelName, ChannelId, CallbackId, SecurityToken", 4, "GET",
     1, false, true},
    {"UnregisterClientCallback", "ChannelName, ChannelId, CallbackId, SecurityToken", 4, "GET", 1,
     false, true},
    {"BroadcastToChannel", "ChannelName, Msg", 2, "POST", 1, false, false},
    {"BroadcastObjectToChannel", "ChannelName, Msg", 2, "POST", 1, false, false},
    {"NotifyCallback", "ChannelName, ClientId, CallbackId, Msg", 4, "POST", 2, false, false},
    {"NotifyObject", "ChannelName, ClientId, CallbackId, Msg", 4, "POST", 2, false, false},
};

// Walks the DSAdmin part and AdminRows side by side, so the order of the methods is checked along
// with their text.
TEST_F(ProgramProxy, DSAdminPartFollowsTheMethodTable) {
  std::string part = ClassPart(*Text, "DSAdmin");
  ASSERT_FALSE(part.empty());
  std::vector<std::string> lines = SplitCrlf(part);
  // Guards the fixed index 2 below, where the constructor line follows the function head and the
  // opening brace.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "  this.executor = new ServerFunctionExecutor(\"DSAdmin\",connectionInfo);");

  // Cut the part into method blocks at the empty line that opens each method.
  std::vector<std::vector<std::string>> blocks;
  // Starts after the constructor line and stops before the last two lines, which are the closing
  // brace of the class and the empty line behind it.
  for (size_t i = 3; i + 2 < lines.size(); ++i) {
    // An empty line also separates a method from its _URL companion. Looking at the line after it
    // tells the two apart, so the companion stays in the block of its method.
    if (lines[i].empty() && i + 1 < lines.size() &&
        lines[i + 1].find("_URL = ") == std::string::npos)
      blocks.emplace_back();
    // Stores the opening empty line too, so each joined block begins with "\n" and the searches
    // below can anchor on a line start.
    if (!blocks.empty())
      blocks.back().push_back(lines[i]);
  }
  // One block per row is required here, since the loop below uses the block index to read
  // AdminRows.
  ASSERT_EQ(blocks.size(), std::size(AdminRows));

  for (size_t b = 0; b < blocks.size(); ++b) {
    const TAdminRow& row = AdminRows[b];
    SCOPED_TRACE(row.Method);
    std::string block;
    for (const auto& line : blocks[b])
      block += line + "\n";
    const std::string m = row.Method, a = row.A, v = row.V;
    // The generated function finds its unnamed extra arguments right behind the named ones.
    // FindClasses has two names, so it uses arguments[2], arguments[3] and arguments[4].
    const std::string n = std::to_string(row.N), n1 = std::to_string(row.N + 1),
                      n2 = std::to_string(row.N + 2);

    EXPECT_NE(block.find("\n  this." + m + " = function(" + a + ") {\n"), std::string::npos);
    // A row with K above zero must keep the return value in returnObject and pass true to the
    // executor. With K at zero the line starts directly with the call and passes false.
    EXPECT_NE(block.find(std::string("\n    ") + (row.K > 0 ? "var returnObject = " : "") +
                         "this.executor.executeMethod(\"" + m + "\", \"" + v + "\", [" + a +
                         "], arguments[" + n + "], " + (row.K > 0 ? "true" : "false") +
                         ", arguments[" + n1 + "], arguments[" + n2 + "]);\n"),
              std::string::npos);
    // Slot K must be absent and, further down, slot K - 1 present, which fixes the highest slot in
    // use. For K = 2, resultArray[1] appears and resultArray[2] does not; for K = 0, not even
    // resultArray[0] may appear.
    EXPECT_EQ(block.find("resultArray[" + std::to_string(row.K) + "]"), std::string::npos);
    if (row.K > 0) {
      EXPECT_NE(block.find("resultArray[" + std::to_string(row.K - 1) + "]"), std::string::npos);
      // The result is unpacked only if the caller passed nothing in the first extra argument.
      EXPECT_NE(block.find("\n    if (arguments[" + n + "] == null) {\n"), std::string::npos);
    } else {
      EXPECT_EQ(block.find("returnObject"), std::string::npos);
    }
    EXPECT_EQ(block.find("_cacheId") != std::string::npos, row.Cache);
    // Compares presence with the expected flag, so the same statement demands the companion for
    // some rows and forbids it for the others.
    EXPECT_EQ(block.find("\n  this." + m + "_URL = function(" + a +
                         ") {\n    return "
                         "this.executor.getMethodURL(\"" +
                         m + "\", \"" + v + "\", [" + a + "], arguments[" + n + "])[0];\n  };\n") !=
                  std::string::npos,
              row.Url);
  }
}

// Fixes the order of the slots: the input Msg is echoed from the argument, the output Response
// takes slot 0, and the result moves to slot 1. The text does not say which DSAdmin method it
// belongs to.
TEST_F(ProgramProxy, OutParameterTakesFirstSlotBeforeResult) {
  std::string part = ClassPart(*Text, "DSAdmin");
  EXPECT_NE(part.find("        resultObject.Msg = Msg;\r\n"
                      "        resultObject.Response = resultArray[0];\r\n"
                      "        resultObject.result = resultArray[1];\r\n"),
            std::string::npos);
  EXPECT_NE(part.find("   * @param Response [out] - Type on server: TObject\r\n"
                      "   * @return result - Type on server: Boolean\r\n"),
            std::string::npos);
}

// --- Hand-made classes

struct TMethodTextCase {
  // Also becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits or underscores.
  const char* Name;
  std::function<void(TMethodParametersTable&)> Add; // class "TC" unless it says otherwise
  std::string Expected;                             // the method parts of class TC
};

// The raw strings begin with a line break right after the opening parenthesis, which supplies the
// empty line that opens each method. A method without parameters and result has no comment block,
// as "Ping" shows.
const TMethodTextCase MethodTextCases[] = {
    {"InOutParameterIsNotEchoed",
     [](auto& t) {
       // B travels both ways. It is passed in the argument array like A, but its value after the
       // call comes from slot 0, while A is echoed from the argument; the result follows in slot
       // 1.
       AddMethod(t, "TC", "Swap", {Str("A"), {"B", "string", 26, server::dcInOut}},
                 TResult{"Integer", 6, ""});
     },
     R"(
  /*
   * @param A [in] - Type on server: string
   * @param B [in/out] - Type on server: string
   * @return result - Type on server: Integer
   */
  this.Swap = function(A, B) {
    var returnObject = this.executor.executeMethod("Swap", "GET", [A, B], arguments[2], true, arguments[3], arguments[4]);
    if (arguments[2] == null) {
      if (returnObject != null && returnObject.result != null && isArray(returnObject.result)) {
        var resultArray = returnObject.result;
        var resultObject = new Object();
        resultObject.A = A;
        resultObject.B = resultArray[0];
        resultObject.result = resultArray[1];
        return resultObject;
      }
      return returnObject;
    }
  };

  this.Swap_URL = function(A, B) {
    return this.executor.getMethodURL("Swap", "GET", [A, B], arguments[2])[0];
  };
)"},
    {"OutOnlyParameter",
     [](auto& t) {
       // X is absent from the function's parameters because nothing is sent for it, yet it makes
       // the executor call pass true. Without a result, slot 0 holds X and no @return line is
       // written.
       AddMethod(t, "TC", "Fetch", {{"X", "string", 26, server::dcOut}}, std::nullopt);
     },
     R"(
  /*
   * @param X [out] - Type on server: string
   */
  this.Fetch = function() {
    var returnObject = this.executor.executeMethod("Fetch", "GET", [], arguments[0], true, arguments[1], arguments[2]);
    if (arguments[0] == null) {
      if (returnObject != null && returnObject.result != null && isArray(returnObject.result)) {
        var resultArray = returnObject.result;
        var resultObject = new Object();
        resultObject.X = resultArray[0];
        return resultObject;
      }
      return returnObject;
    }
  };

  this.Fetch_URL = function() {
    return this.executor.getMethodURL("Fetch", "GET", [], arguments[0])[0];
  };
)"},
    {"NoParametersNoResult", [](auto& t) { AddMethod(t, "TC", "Ping", {}, std::nullopt); },
     R"(
  this.Ping = function() {
    this.executor.executeMethod("Ping", "GET", [], arguments[0], false, arguments[1], arguments[2]);
  };

  this.Ping_URL = function() {
    return this.executor.getMethodURL("Ping", "GET", [], arguments[0])[0];
  };
)"},
    {"TableResultGetsCacheBlock",
     [](auto& t) { AddMethod(t, "TC", "Rows", {Str("Filter")}, ReaderResult); },
     R"(
  /*
   * @param Filter [in] - Type on server: string
   * @return result - Type on server: TDBReader
   */
  this.Rows = function(Filter) {
    var returnObject = this.executor.executeMethod("Rows", "GET", [Filter], arguments[1], true, arguments[2], arguments[3]);
    if (arguments[1] == null) {
      if (returnObject != null && returnObject.result != null && isArray(returnObject.result)) {
        var resultArray = returnObject.result;
        var resultObject = new Object();
        resultObject.Filter = Filter;
        resultObject.result = resultArray[0];
        if (returnObject.cacheId != null && returnObject.cmdIndex != null) {
          resultObject._cacheId = returnObject.cacheId;
          resultObject._cmdIndex = returnObject.cmdIndex;
        }
        return resultObject;
      }
      return returnObject;
    }
  };

  this.Rows_URL = function(Filter) {
    return this.executor.getMethodURL("Rows", "GET", [Filter], arguments[1])[0];
  };
)"},
    {"TableInParameterGetsNoCacheBlockNorUrl",
     [](auto& t) { AddMethod(t, "TC", "Load", {Reader("R")}, std::nullopt); },
     R"(
  /*
   * @param R [in] - Type on server: TDBReader
   */
  this.Load = function(R) {
    this.executor.executeMethod("Load", "GET", [R], arguments[1], false, arguments[2], arguments[3]);
  };
)"},
    {"UpdatePrefixOutsideAdmin",
     [](auto& t) { AddMethod(t, "TC", "updateCustomer", {Str("Id")}, std::nullopt); },
     R"(
  /*
   * @param Id [in] - Type on server: string
   */
  this.updateCustomer = function(Id) {
    this.executor.executeMethod("Customer", "POST", [Id], arguments[1], false, arguments[2], arguments[3]);
  };

  this.updateCustomer_URL = function(Id) {
    return this.executor.getMethodURL("Customer", "POST", [Id], arguments[1])[0];
  };
)"},
};

class JavaScriptMethodText : public testing::TestWithParam<TMethodTextCase> {};

// Compares the complete class, so an additional or missing line anywhere in it fails the case.
TEST_P(JavaScriptMethodText, MatchesExactly) {
  TMethodParametersTable table;
  GetParam().Add(table);
  std::string text = Generate(table);
  EXPECT_EQ(ClassPart(text, "TC"), ClassText("TC", GetParam().Expected));
}

// Uses the Name field instead of an index, so a failing case can be identified and filtered by
// name.
INSTANTIATE_TEST_SUITE_P(Cases, JavaScriptMethodText, testing::ValuesIn(MethodTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// One method alone in its table, with the verb, the name and the URL companion the proxy must give
// it.
struct TVerbCase {
  const char* Name;
  const char* Class;
  const char* Method;
  std::vector<TParam> Params;
  std::optional<TResult> Result;
  const char* Verb;
  // The name sent to the server. It can differ from Method, which the JavaScript function keeps:
  // acceptOrder calls "Order" with the verb PUT.
  const char* CallName;
  // Whether a _URL function is expected. An input of a JSON or reader type rules it out, wherever
  // it stands among the parameters.
  bool Url;
};

// Outside DSAdmin, the prefixes accept, update and cancel choose the verb and are cut from the
// called name; they are matched with case and need something behind them, so "update" stays a GET.
// In DSAdmin, whose own name is matched without case, the prefix still chooses the verb but the
// name stays whole. Without a prefix, the last input of a DSAdmin method decides: a JSON value
// after a string gives POST, but {Json("A"), Str("B")} gives GET.
const TVerbCase VerbCases[] = {
    {"AcceptPrefix", "TC", "acceptOrder", {Str("Id")}, BoolResult, "PUT", "Order", true},
    {"UpdatePrefix", "TC", "updateCustomer", {Str("Id")}, BoolResult, "POST", "Customer", true},
    {"CancelPrefix", "TC", "cancelOrder", {}, std::nullopt, "DELETE", "Order", true},
    {"PrefixAloneIsNoPrefix", "TC", "update", {Str("Id")}, BoolResult, "GET", "update", true},
    {"PrefixComparedWithCase",
     "TC",
     "UpdateCustomer",
     {Str("Id")},
     BoolResult,
     "GET",
     "UpdateCustomer",
     true},
    {"AdminKeepsPrefixedName",
     "DSAdmin",
     "updateThing",
     {Str("Id")},
     BoolResult,
     "POST",
     "updateThing",
     true},
    {"AdminNameIgnoresCase",
     "dsadmin",
     "cancelJob",
     {Str("Id")},
     BoolResult,
     "DELETE",
     "cancelJob",
     true},
    {"JsonInputOutsideAdmin", "TC", "Store", {Json("Data")}, BoolResult, "GET", "Store", false},
    {"JsonInputInAdmin", "DSAdmin", "Store", {Json("Data")}, BoolResult, "POST", "Store", false},
    {"AdminLastInputDecides",
     "DSAdmin",
     "Mixed",
     {Json("A"), Str("B")},
     BoolResult,
     "GET",
     "Mixed",
     false},
    {"AdminOutputsDoNotDecide",
     "DSAdmin",
     "Put",
     {Reader("R"), Json("X", "TJSONValue", server::dcOut)},
     std::nullopt,
     "POST",
     "Put",
     false},
    {"AdminWithoutInputs", "DSAdmin", "Rows", {}, ReaderResult, "GET", "Rows", true},
    {"AdminWithoutAnyParameter", "DSAdmin", "Reset", {}, std::nullopt, "GET", "Reset", true},
};

class JavaScriptVerb : public testing::TestWithParam<TVerbCase> {};

TEST_P(JavaScriptVerb, ChoosesVerbAndCallName) {
  const TVerbCase& c = GetParam();
  TMethodParametersTable table;
  AddMethod(table, c.Class, c.Method, c.Params, c.Result);
  std::string text = Generate(table);
  // Ends at the opening bracket, so the argument list does not matter here.
  const std::string call =
      std::string("executeMethod(\"") + c.CallName + "\", \"" + c.Verb + "\", [";
  EXPECT_NE(text.find(call), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("  this.") + c.Method + " = function("), std::string::npos);
  const std::string url = std::string("getMethodURL(\"") + c.CallName + "\", \"" + c.Verb + "\", [";
  // The table holds a single method, so finding a URL call anywhere in the text settles the
  // question for it.
  EXPECT_EQ(text.find(url) != std::string::npos, c.Url);
  // Checks the function head as well, which rules out a companion written with a different verb or
  // name.
  EXPECT_EQ(text.find("_URL = function(") != std::string::npos, c.Url);
}

INSTANTIATE_TEST_SUITE_P(Cases, JavaScriptVerb, testing::ValuesIn(VerbCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JavaScriptSelection, UnsupportedTypesLeaveMethodsAndEmptyClassesOut) {
  TMethodParametersTable table;
  // The callback parameter makes the only method of TCallbacks unusable, so the class must vanish
  // with it.
  AddMethod(table, "TCallbacks", "Connect", {Callback("CB")}, BoolResult);
  AddMethod(table, "TC", "Text", {}, StrResult);
  // The type name of a text result is compared without case: "String" passes as "string" does, but
  // "WideString" on the next row does not, although the code is the same.
  AddMethod(table, "TC", "CapitalText", {}, TResult{"String", 26, ""});
  AddMethod(table, "TC", "Wide", {}, TResult{"WideString", 26, ""});
  // The name test applies to results only. As a parameter, "WideString" with the same code keeps
  // its method.
  AddMethod(table, "TC", "WideIn", {{"W", "WideString", 26}}, BoolResult);
  AddMethod(table, "TC", "Conn", {}, TResult{"TDBConnection", 34, "DBCommon"});
  AddMethod(table, "TC", "Blob", {{"B", "TBlob", 3}}, std::nullopt);
  AddMethod(table, "TC", "Bytes", {}, TResult{"TBytes", 9, ""});
  AddMethod(table, "TC", "Variant", {}, TResult{"OleVariant", 35, ""});
  std::string text = Generate(table);

  EXPECT_EQ(text.find("TCallbacks"), std::string::npos);
  // The class list must name the surviving methods in table order and contain no class but TC.
  EXPECT_NE(text.find("\r\n  \"TC\": [\"Text\",\"CapitalText\",\"WideIn\"]\r\n};"),
            std::string::npos);
  // "Wide =" needs its tail, since plain "Wide" would also match the method WideIn, which has to
  // stay.
  for (const char* gone : {"Wide =", "Conn", "Blob", "Bytes", "Variant"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

// Tries the codes one at a time, as a parameter and as a result, against three sets that tell
// whether the method is written, lacks a URL companion, or gets the cache block.
TEST(JavaScriptSelection, EachDataTypeCodeDecidesMethodUrlAndCache) {
  const std::set<int> supported = {1,  26, 4, 28, 5,  6,  18, 29, 12, 13, 19, 7,
                                   27, 25, 8, 2,  11, 10, 24, 37, 21, 30, 23, 33};
  // Has an effect only for codes that are also in supported. Codes 3, 9, 15 and 31 are in this
  // set, but their methods are not written, so there is no companion to look for.
  const std::set<int> nonUrl = {37, 30, 23, 9, 15, 21, 31, 3, 33};
  const std::set<int> cached = {30, 23, 33, 3};
  TMethodParametersTable table;
  // All methods go into one table, so a single generation serves the whole range.
  for (int code = 0; code <= 40; ++code) {
    const std::string n = std::to_string(code);
    AddMethod(table, "TC", "In" + n, {{"P", "T" + n, code}}, std::nullopt);
    AddMethod(table, "TC", "Out" + n, {}, TResult{"T" + n, code, ""});
  }
  const std::string text = Generate(table);
  // Starts at 1, because code 0 follows a rule of its own, checked after the loop.
  for (int code = 1; code <= 40; ++code) {
    SCOPED_TRACE("code " + std::to_string(code));
    const std::string n = std::to_string(code);
    const bool in = supported.count(code) > 0;
    // The " = " behind the number matters: without it, the search for In1 would also find In10.
    EXPECT_EQ(text.find("this.In" + n + " = ") != std::string::npos, in);
    EXPECT_EQ(text.find("this.In" + n + "_URL = ") != std::string::npos,
              in && nonUrl.count(code) == 0);
    // A result of code 26 needs the type name "string"; here it is "T26".
    const std::string outPart =
        text.substr(std::min(text.find("this.Out" + n + " = "), text.size()));
    // outPart is empty when the method is missing: min turns the "not found" position into the
    // text's length, from which substr gives an empty string instead of throwing.
    const bool out = in && code != 26;
    EXPECT_EQ(!outPart.empty(), out);
    if (out) {
      // Cuts at the first "};", the end of this function, so a cache block in a later method is
      // not counted for this one.
      EXPECT_EQ(outPart.substr(0, outPart.find("};")).find("_cacheId") != std::string::npos,
                cached.count(code) > 0);
    }
  }
  // Code 0 on a parameter row adds no parameter: the method is kept without it.
  EXPECT_NE(text.find("  this.In0 = function() {"), std::string::npos);
}

// Takes its rows from a host with a registered class instead of writing them by hand, so the type
// codes are those the host itself reports.
TEST(JavaScriptSelection, DeclaredNumberAndTextTypesAreCallableWithUrls) {
  // AutoStart is off so that the class can be registered before Start. The registration is
  // declared after the host it points to and is therefore destroyed first.
  server::TDSServer host(server::TDSServer::TSettings{.Name = "TypesProxy", .AutoStart = false});
  server::TDSServerClass registration(server::TDSServerClass::TSettings{
      .Name = "TypedClass", .Server = &host,
      .OnGetClass = [](server::TDSServerClass&, const server::TServerClass*& c) {
        c = &typedtest::TTypedMethods::ServerClass();
      }});
  host.Start();
  const std::string text = Generate(host.GetServerMethodParameters());
  // Pairs the suffix of the method names with the type name expected in the comments. They differ
  // only for Utf8, which is reported as "string".
  const std::pair<const char*, const char*> types[] = {
      {"ShortInt", "ShortInt"}, {"SmallInt", "SmallInt"}, {"Int64", "Int64"},
      {"Byte", "Byte"},         {"Word", "Word"},         {"LongWord", "LongWord"},
      {"UInt64", "UInt64"},     {"Single", "Single"},     {"Double", "Double"},
      {"Utf8", "string"}};
  for (const auto& [suffix, typeName] : types) {
    SCOPED_TRACE(suffix);
    // Naming std::string as the loop type makes method + suffix a concatenation; with auto, both
    // would be character pointers, which cannot be added.
    for (const std::string method : {"Echo", "Bump", "Largest"}) {
      const std::string name = method + suffix;
      EXPECT_NE(text.find("  this." + name + " = function("), std::string::npos) << name;
      EXPECT_NE(text.find("  this." + name + "_URL = function("), std::string::npos) << name;
    }
    // The @return line must come directly after the @param line, so this matches a method with one
    // input, a result and nothing between them.
    EXPECT_NE(text.find(Crlf(std::string("   * @param Value [in] - Type on server: ") + typeName +
                             "\n   * @return result - Type on server: " + typeName)),
              std::string::npos);
    EXPECT_NE(text.find(std::string("   * @param Value [in/out] - Type on server: ") + typeName),
              std::string::npos);
    EXPECT_NE(text.find(std::string("   * @param Value [out] - Type on server: ") + typeName),
              std::string::npos);
  }
}

TEST(JavaScriptSelection, NoClassSelectedLeavesHeaderAndEmptyList) {
  proxy::TDSProxyGeneratorSettings masks;
  // Takes the place of the exclusion Generate would fill in, and matches all classes.
  masks.ExcludeClasses = "*";
  std::string text = Generate(ProgramTable(), masks);
  auto lines = SplitCrlf(text.substr(Bom.size()));
  // The stamp line is compared with itself, as its value changes from run to run. at() throws if
  // there are fewer than three lines, where operator[] would be undefined.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"// ", "// Created by the proxy generator.", lines.at(2),
                                      "// ", "", "var JSProxyClassList = {", "};", ""}));
}

// Method masks are tested against the companion's own name as well, so "*_URL" removes the
// companions and leaves their methods.
TEST(JavaScriptSelection, ExcludingUrlCompanionsKeepsEveryMethod) {
  TMethodParametersTable table = ProgramTable();
  // A method with this prefix is dropped by the default exclusion. It appears here because an
  // exclusion list given by the caller replaces the default instead of adding to it.
  AddMethod(table, "TServerMethods1", "AS_Internal", {}, StrResult);
  proxy::TDSProxyGeneratorSettings masks;
  masks.ExcludeMethods = "*_URL";
  std::string text = Generate(table, masks);
  EXPECT_EQ(text.find("_URL"), std::string::npos);
  EXPECT_NE(text.find("\"TServerMethods1\": [\"EchoString\",\"ReverseString\",\"AS_Internal\"]"),
            std::string::npos);
  EXPECT_NE(text.find("\"DSAdmin\": [\"GetPlatformName\","), std::string::npos);
}

// Both the classes and the methods are added against alphabetical order, so a writer that sorted
// either of them would fail.
TEST(JavaScriptSelection, ClassesAndMethodsKeepTableOrder) {
  TMethodParametersTable table;
  AddMethod(table, "TZeta", "b", {}, StrResult);
  AddMethod(table, "TZeta", "a", {}, StrResult);
  AddMethod(table, "TAlpha", "M", {}, StrResult);
  std::string text = Generate(table);
  size_t zeta = text.find("function TZeta("), alpha = text.find("function TAlpha(");
  EXPECT_LT(zeta, alpha);
  EXPECT_LT(text.find("this.b = "), text.find("this.a = "));
  // Also proves that the names are present. The comparisons above would accept a missing second
  // name, since "not found" is the largest position.
  EXPECT_NE(text.find("  \"TZeta\": [\"b\",\"a\"],\r\n  \"TAlpha\": [\"M\"]\r\n};\r\n\r\n"),
            std::string::npos);
}

// Pins the time zone and the locale for one call, since the stamp depends on both, and restores
// the environment afterwards for the tests that follow.
TEST(JavaScriptTimeStamp, UsesLocaleShortDateAndLongTime) {
  const char* oldTz = std::getenv("TZ");
  const char* oldLcAll = std::getenv("LC_ALL");
  // Copies the values first, because setenv may invalidate the strings getenv returned.
  std::string savedTz = oldTz ? oldTz : "", savedLcAll = oldLcAll ? oldLcAll : "";
  ::setenv("TZ", "UTC", 1);
  ::setenv("LC_ALL", "C", 1);
  ::tzset();
  // The input leaves 80000 seconds after its last full day in UTC, which is 22 hours, 13 minutes
  // and 20 seconds.
  std::string stamp = proxy::TDSJavaScriptProxyWriter::FormatTimeStamp(
      std::chrono::system_clock::from_time_t(1700000000));
  // The old pointers are tested only for null, which tells a variable that was unset from one that
  // was empty. Restoring comes before the check, so a failed comparison leaves nothing changed.
  oldTz ? ::setenv("TZ", savedTz.c_str(), 1) : ::unsetenv("TZ");
  oldLcAll ? ::setenv("LC_ALL", savedLcAll.c_str(), 1) : ::unsetenv("LC_ALL");
  ::tzset();
  EXPECT_EQ(stamp, "11/14/23 22:13:20");
}

} // namespace

// The calculator without sockets: its methods called directly, and whole requests through
// its web module, read from the raw text a client would send.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "Calculator.h"
#include "CalculatorModule.h"
#include "hosting/RequestReader.h"
#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"

namespace calculator {
namespace {

// The cast is unchecked, so json must hold an array at its top level. Ownership moves from the
// parsed value to the returned pointer.
std::unique_ptr<server::TJSONArray> Numbers(std::string_view json) {
  auto value = server::ParseJSONValue(json);
  return std::unique_ptr<server::TJSONArray>(static_cast<server::TJSONArray*>(value.release()));
}

TEST(TCalculator, AddsWithinRangeAndRefusesOverflow) {
  TCalculator calculator;
  EXPECT_EQ(calculator.Add(2, 3), 5);
  // Operands of opposite sign cannot overflow, even at the limits: 2147483647 - 2147483648 is -1.
  EXPECT_EQ(calculator.Add(INT32_MAX, INT32_MIN), -1);
  EXPECT_EQ(calculator.Add(INT32_MIN, 0), INT32_MIN);
  EXPECT_THROW(calculator.Add(INT32_MAX, 1), std::overflow_error);
  EXPECT_THROW(calculator.Add(INT32_MIN, -1), std::overflow_error);
}

TEST(TCalculator, DividesAndRefusesZeroAndOverflow) {
  TCalculator calculator;
  EXPECT_EQ(calculator.Divide(1, 4), 0.25);
  EXPECT_EQ(calculator.Divide(-3, 2), -1.5);
  EXPECT_THROW(calculator.Divide(1, 0), std::domain_error);
  // Negative zero equals zero, so this counts as a division by zero and does not come back as NaN.
  EXPECT_THROW(calculator.Divide(0, -0.0), std::domain_error);
  // The quotient would be 1e616, while a double ends near 1.8e308.
  EXPECT_THROW(calculator.Divide(1e308, 1e-308), std::overflow_error);
}

TEST(TCalculator, StatsCountsAndAverages) {
  struct Row {
    const char* values;
    const char* expected;
  } rows[] = {
      {"[1,2,3,4]", R"({"count":4,"mean":2.5})"},
      {"[-7]", R"({"count":1,"mean":-7})"},
      {"[0.1,0.2]", R"({"count":2,"mean":0.15000000000000002})"},
      // The sum overflows a double; the mean does not.
      {"[1e308,1e308]", R"({"count":2,"mean":1e+308})"},
  };
  TCalculator calculator;
  // The text is compared whole, so key order and number format count too: 0.1 + 0.2 gives
  // 0.30000000000000004, and half of that prints as 0.15000000000000002. The parsed array is a
  // temporary that lives until the end of the statement, long enough for Stats and ToJSON.
  for (const Row& row : rows)
    EXPECT_EQ(calculator.Stats(Numbers(row.values).get())->ToJSON(), row.expected) << row.values;
}

TEST(TCalculator, StatsNamesTheItemThatIsNoNumber) {
  TCalculator calculator;
  try {
    // Items are counted from 0, so "two" is item 1.
    calculator.Stats(Numbers(R"([1,"two",3])").get());
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Stats: item 1 is not a number");
  }
  // An empty array has no mean, as 0 / 0 is undefined, so it is refused like a wrong item.
  EXPECT_THROW(calculator.Stats(Numbers("[]").get()), std::invalid_argument);
  server::TJSONArray huge; // the parser refuses such a number; a caller may not
  huge.Add(std::make_unique<server::TJSONNumber>("1e999"));
  EXPECT_THROW(calculator.Stats(&huge), std::out_of_range);
}

// [no-sockets]
struct TAnswer {
  int Status = 0;
  std::string ContentType;
  std::string Content;
};

// One request through a fresh module, read from raw text as the server reads it.
TAnswer Send(const std::string& method, const std::string& target, const std::string& body = "") {
  hosting::TRequestReader reader;
  hosting::TReadResult read =
      reader.Feed(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  // The reader may ask whether more bytes are coming. All input is already fed, so InputIdle
  // reports silence, as ReadAndCheck does after waiting in vain.
  if (read == hosting::TReadResult::ProbeBody)
    read = reader.InputIdle();
  EXPECT_EQ(read, hosting::TReadResult::Complete);
  hosting::THttpRequest raw = reader.TakeRequest();
  // No socket supplies an address here; loopback makes IsLocalClient true, which the test page
  // needs.
  raw.RemoteAddr = "127.0.0.1";

  TCalculatorModule module;
  hosting::TWebRequest request(std::move(raw));
  // With no writer to send through, the answer is read from the response after dispatch.
  hosting::TWebResponse response(request, nullptr);
  module.DispatchRequest(request, response);
  return {response.StatusCode(), response.ContentType() + "; charset=" + response.Charset(),
          response.Content()};
}

TEST(CalculatorModule, AnswersRestCalls) {
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* content;
  } rows[] = {
      {"GET", "/ds/rest/TCalculator/Add/2/3", "", 200, R"({"result":[5]})"},
      {"GET", "/ds/rest/TCalculator/Add/2147483647/1", "", 500,
       R"({"error":"Add: 2147483647 + 1 is outside the 32-bit range"})"},
      {"GET", "/ds/rest/TCalculator/Divide/1/4", "", 200, R"({"result":[0.25]})"},
      {"GET", "/ds/rest/TCalculator/Divide/1/0", "", 500,
       R"({"error":"Divide: division by zero"})"},
      {"GET", "/ds/rest/TCalculator/Greet/Zo%C3%AB", "", 200, R"({"result":["Hello, Zo\u00EB!"]})"},
      {"POST", "/ds/rest/TCalculator/%22Stats%22", "[1,2,3,4]", 200,
       R"({"result":[{"count":4,"mean":2.5}]})"},
      {"POST", "/ds/rest/TCalculator/%22Stats%22", R"([1,"x"])", 500,
       R"({"error":"Stats: item 1 is not a number"})"},
  };
  for (const Row& row : rows) {
    const TAnswer answer = Send(row.method, row.target, row.body);
    EXPECT_EQ(answer.Status, row.status) << row.target;
    EXPECT_EQ(answer.Content, row.content) << row.target;
  }
}
// [/no-sockets]

TEST(CalculatorModule, ServesItsUtf8HomePage) {
  const TAnswer page = Send("GET", "/calculator");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.ContentType, "text/html; charset=utf-8");
  // Searching backwards from position 0 can match only at the very start, so even one byte before
  // the doctype fails.
  EXPECT_EQ(page.Content.rfind("<!DOCTYPE html>", 0), 0u) << "the byte-order mark stays out";
  EXPECT_NE(page.Content.find("<code>TCalculator</code> on the server — a + b"), std::string::npos);
  EXPECT_NE(page.Content.find(R"(<script src="/js/serverfunctions.js">)"), std::string::npos);
  // This covers tags PageTag does not know as well, since they are replaced with nothing.
  EXPECT_EQ(page.Content.find("<#"), std::string::npos) << "every tag is replaced";

  EXPECT_EQ(Send("GET", "/").Status, 302);
  EXPECT_EQ(Send("GET", "/ServerFunctionInvoker").Status, 200);
}

} // namespace
} // namespace calculator

#include "server/RestUrl.h"

#include <algorithm>
#include <cctype>

#include "hosting/HttpText.h"
#include "hosting/HttpTypes.h"
#include "server/UnicodeText.h"

namespace server {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The whole text must be a number: optional sign, digits with at most one point, optional
// exponent. "-1.5e3" passes; "1e", "12a" and an empty text do not.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  size_t digits = 0;
  // The cast matters: isdigit is undefined for negative values, which bytes from 0x80 up can be as
  // plain char.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    ++i;
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      ++digits;
    }
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" fail.
  if (digits == 0)
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      ++i;
    size_t expDigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0)
      return false;
  }
  return i == text.size();
}

} // namespace

std::optional<std::string_view> ConsumeContext(std::string_view text, std::string_view context) {
  // An empty context matches without consuming anything.
  if (context.empty())
    return text;
  const bool leadingSlash = !text.empty() && text.front() == '/';
  const size_t start = leadingSlash ? 1 : 0;
  // The search starts past the leading slash. For "/rest/TA/Echo" and context "rest", start is 1
  // and end is 5, so "/TA/Echo" is returned.
  size_t end = text.find('/', leadingSlash ? 2 : 0);
  if (end == std::string_view::npos) {
    end = text.find('?', start);
    if (end == std::string_view::npos)
      end = text.size();
  }
  if (end < start || !hosting::SameText(text.substr(start, end - start), context))
    return std::nullopt;
  return text.substr(end);
}

std::string DecodeRestSegment(std::string_view segment) {
  // Plain ASCII, as nearly every class and method name is, decodes to itself.
  if (std::ranges::all_of(segment, [](char c) { return c != '%' && !(c & 0x80); }))
    return std::string(segment);
  // %u escapes are UTF-16 code units, so the text is assembled in UTF-16: runs of plain
  // bytes are read as UTF-8 and the units appended between them.
  std::u16string units;
  // Bytes wait here until a %u escape or the end, so a UTF-8 character spread over several
  // escapes, such as "%C3%A9", is read as one.
  std::string bytes;
  auto flush = [&] {
    units += Utf8ToUtf16(bytes);
    bytes.clear();
  };
  for (size_t i = 0; i < segment.size();) {
    const char c = segment[i];
    if (c != '%') {
      bytes += c;
      ++i;
      continue;
    }
    const bool unicode = i + 1 < segment.size() && (segment[i + 1] == 'u' || segment[i + 1] == 'U');
    const size_t digitsStart = unicode ? i + 2 : i + 1;
    const size_t digitCount = unicode ? 4 : 2;
    if (digitsStart + digitCount > segment.size())
      break; // an escape cut short by the end is dropped with what follows it
    int value = 0;
    bool hex = true;
    for (size_t k = 0; k < digitCount; ++k) {
      const int h = hosting::HexDigitValue(segment[digitsStart + k]);
      hex = hex && h >= 0;
      // "%4A" gives 4 * 16 + 10 = 74, the letter J. A bad digit counts as 0 here, but hex then
      // discards the value.
      value = value * 16 + (h < 0 ? 0 : h);
    }
    // Moved on before the check, so a malformed escape is skipped whole, its digits included.
    i = digitsStart + digitCount;
    if (!hex)
      continue;
    if (unicode) {
      // Earlier bytes go in first to keep the text in order.
      flush();
      units += static_cast<char16_t>(value);
    } else {
      bytes += static_cast<char>(value);
    }
  }
  flush();
  // Converting only at the end lets two adjacent %u escapes that form a surrogate pair become one
  // character.
  return Utf16ToUtf8(units);
}

TRestCallPath ParseRestCallPath(std::string_view remainder) {
  // remainder: "/class/method[/arg]..."
  if (remainder.empty() || remainder.front() != '/')
    throw hosting::EWebError(std::string(InvalidRestFormatMessage));
  const size_t second = remainder.find('/', 1);
  // A second slash at index 1 means an empty class name, as in "//Echo".
  if (second == std::string_view::npos || second == 1)
    throw hosting::EWebError(std::string(InvalidRestFormatMessage));
  TRestCallPath path;
  path.ClassName = DecodeRestSegment(remainder.substr(1, second - 1));
  size_t methodEnd = remainder.find('/', second + 1);
  if (methodEnd == std::string_view::npos)
    methodEnd = remainder.size();
  path.MethodName = DecodeRestSegment(remainder.substr(second + 1, methodEnd - second - 1));
  size_t pos = methodEnd;
  // Each "/" starts an argument, except one that ends the text.
  while (pos < remainder.size() && pos + 1 < remainder.size()) {
    // "/C/M/a//b/" gives the arguments "a", "" and "b": adjacent slashes make an empty argument,
    // the last slash makes none.
    size_t next = remainder.find('/', pos + 1);
    if (next == std::string_view::npos)
      next = remainder.size();
    path.Arguments.push_back(DecodeRestSegment(remainder.substr(pos + 1, next - pos - 1)));
    pos = next;
  }
  return path;
}

std::unique_ptr<TJSONValue> TypeRestArgument(std::string_view text) {
  if (hosting::SameText(text, "true"))
    return std::make_unique<TJSONTrue>();
  if (hosting::SameText(text, "false"))
    return std::make_unique<TJSONFalse>();
  if (text == "null")
    return std::make_unique<TJSONNull>();
  // Blanks are ignored for numbers only: " 12 " becomes the number 12, while " true " stays a
  // string.
  std::string_view trimmed = text;
  while (!trimmed.empty() && IsBlank(trimmed.front()))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsBlank(trimmed.back()))
    trimmed.remove_suffix(1);
  if (IsDecimalNumber(trimmed))
    return std::make_unique<TJSONNumber>(std::string(trimmed));
  // The string keeps the blanks trimmed for the number test.
  return std::make_unique<TJSONString>(text);
}

std::string RestCallText(std::string_view httpMethod, const TRestCallPath& path) {
  std::string_view prefix;
  // Methods are compared case-sensitively, and any not listed here gets no prefix. PUT on Echo of
  // class TA gives "TA.acceptEcho".
  if (httpMethod == "POST")
    prefix = "update";
  else if (httpMethod == "PUT")
    prefix = "accept";
  else if (httpMethod == "DELETE")
    prefix = "cancel";
  const bool builtIn = path.ClassName == "DSAdmin" || path.ClassName == "DSMetadata";
  const bool quoted =
      !path.MethodName.empty() && (path.MethodName.front() == '"' || path.MethodName.front() == '\'');
  if (builtIn || quoted)
    prefix = {};
  std::string callText = path.ClassName;
  callText += '.';
  callText += prefix;
  callText += path.MethodName;
  return callText;
}

std::string SessionIdFromPragma(std::string_view pragma) {
  std::string unquoted;
  // The copy is needed because the view may point into the local unquoted.
  return std::string(SessionIdInPragma(pragma, unquoted));
}

std::string_view SessionIdInPragma(std::string_view pragma, std::string& unquoted) {
  // Items are separated by "," or blanks; double quotes group, a doubled quote stands for one.
  size_t i = 0;
  while (i < pragma.size()) {
    // Control characters separate items too; the unsigned cast keeps bytes from 0x80 up out of
    // that range.
    while (i < pragma.size() && (pragma[i] == ',' || static_cast<unsigned char>(pragma[i]) <= ' '))
      ++i;
    if (i >= pragma.size())
      break;
    // An item without quotes, as nearly every one is, is read in place.
    size_t end = i;
    while (end < pragma.size() && pragma[end] != ',' &&
           static_cast<unsigned char>(pragma[end]) > ' ' && pragma[end] != '"')
      ++end;
    std::string_view item;
    if (end == pragma.size() || pragma[end] != '"') {
      item = pragma.substr(i, end - i);
      i = end;
    } else {
      // The item is read again from its start, since a quote may open in its middle:
      // dssession="a,b" yields "a,b", the comma being inside the quotes.
      unquoted.clear();
      while (i < pragma.size() && pragma[i] != ',' && static_cast<unsigned char>(pragma[i]) > ' ') {
        if (pragma[i] == '"') {
          i = hosting::AppendUnquoted(pragma, i + 1, unquoted);
        } else {
          unquoted += pragma[i++];
        }
      }
      item = unquoted;
    }
    // Only the first "=" splits, so the identifier may itself contain one.
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && hosting::SameText(item.substr(0, eq), "dssession"))
      return item.substr(eq + 1);
  }
  return {};
}

} // namespace server

#pragma once
// TPageProducer: expands an HTML template, replacing each "<#name params>" tag with
// the text its OnHTMLTag handler supplies. The template is read afresh for every page.

#include <ctime>
#include <functional>
#include <locale.h>
#include <string>
#include <string_view>

#include "hosting/Strings.h"
#include "web/WebModule.h"

namespace web {

enum class TTag { tgCustom, tgLink, tgImage, tgTable, tgImageMap, tgObject, tgEmbed };

// "LINK", "IMAGE", ... ignoring ASCII case; tgCustom for every other name.
TTag TagKindOf(std::string_view name);

class TPageProducer : public TCustomContentProducer {
public:
  struct TSettings {
    std::string Name;
    std::string HTMLFile; // "\" separated; relative names start at the executable's directory
    bool StripParamQuotes = true;
  };

  using THTMLTagEvent =
      std::function<void(TPageProducer& sender, TTag tag, const std::string& tagString,
                         const hosting::TStrings& tagParams, std::string& replaceText)>;

  explicit TPageProducer(const TSettings& settings);

  // Reads, checks and expands the template file. Raises EWebError on a missing
  // file, a line too long or a badly encoded tag parameter.
  std::string Content() override;
  // Expands template text that is already UTF-8.
  std::string ContentFromString(std::string_view text);

  std::string HTMLFile;
  bool StripParamQuotes = true;
  std::string ScriptEngine; // no script processing exists
  THTMLTagEvent OnHTMLTag;
};

// The full name of a data file given in the "\" form: absolute names are used as
// written ("\x" from the file system root); relative ones start at the executable's
// directory, each component found without regard to ASCII case when the exact
// name does not exist.
std::string DataFileName(std::string_view fileName);

// Reads a template: a UTF-8 byte-order mark is dropped and the rest taken as UTF-8,
// otherwise the bytes are ISO-8859-1 and converted to UTF-8. Raises "Cannot open
// file ..." and "Line too long on line N" (a line of 4096 bytes or more, its line
// feed included).
std::string ReadTemplateFile(const std::string& fullName);

// Splits a tag's parameter text into fields (quotes group; quotes stripped when
// asked; "+" and "%XX" decoded). Raises the two URL decoding errors.
hosting::TStrings SplitTagParams(std::string_view paramText, bool stripQuotes);

// The locale's short date, then, unless the time is exactly midnight, a blank and
// the long time. The user's locale from the environment (falls back to "C").
std::string FormatServerTime(const std::tm& localTime, locale_t locale);
locale_t UserTimeLocale();
// Now, in local time, in the user's locale.
std::string ServerTimeNow();

} // namespace web

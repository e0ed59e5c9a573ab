/*
 * Turns a template into a page by replacing each tag of the form <#name params> with whatever text
 * the OnHTMLTag handler supplies. Content resolves the file name, reads the whole file as UTF-8
 * and hands it to ContentFromString, which scans it once from left to right and splits each tag's
 * parameters into decoded fields before calling the handler. Unusable files, overlong lines and
 * bad URL escapes are raised as EWebError. The time functions at the end stand apart from that
 * path and share one locale, built on first use.
 */
#include "web/PageProducer.h"

#include "hosting/HttpText.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "hosting/HttpTypes.h"
#include "hosting/Platform.h"

namespace web {

namespace {

constexpr size_t TemplateBufferSize = 4096;

// Control characters count as space, but a null byte does not, nor does a byte of 0x80 or more,
// whether char is signed or not.
bool IsTagSpace(char c) {
  return c >= 1 && c <= 32;
}
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsNameStart(char c) {
  return IsAsciiLetter(c) || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || IsDigit(c);
}


// Bytes of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  if (lead >= 0xE0)
    return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2)
    return 2;
  return 1;
}

// Writes one Latin-1 character as UTF-8; two bytes are enough up to 0xFF. For example 0xE9 becomes
// 0xC3 0xA9.
void AppendLatin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

std::string SystemReason(int error) {
  char buffer[256];
  // The GNU strerror_r may return a pointer to text outside buffer, so its result is used and not
  // buffer itself.
  return strerror_r(error, buffer, sizeof buffer);
}

[[noreturn]] void RaiseCannotOpen(const std::string& fileName, int error) {
  throw hosting::EWebError("Cannot open file \"" + fileName + "\". " + SystemReason(error));
}

// lstat does not follow links, so a symbolic link with a missing target still counts as present.
bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The entry of directory whose name equals name ignoring ASCII case; the
// alphabetically first when several do, so the choice never depends on the disk.
std::string FindEntryIgnoringCase(const std::string& directory, const std::string& name) {
  struct TCloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, TCloseDir> dir(::opendir(directory.c_str()));
  // A directory that cannot be opened gives the same empty result as one without a match.
  if (!dir)
    return {};
  std::string found;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string candidate = entry->d_name;
    if (SameText(candidate, name) && (found.empty() || candidate < found))
      found = candidate;
  }
  return found;
}

// Closes its descriptor however the reading ends, a failed allocation included.
class TFileDescriptor {
public:
  explicit TFileDescriptor(int fd) : FFd(fd) {}
  ~TFileDescriptor() {
    if (FFd >= 0)
      ::close(FFd);
  }
  // A copy would close the same descriptor twice.
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

// The format must take a string and then an int. The first snprintf only measures; the second
// fills the string, its terminator landing on the string's own.
std::string FormatMessage(const char* format, const std::string& text, int number) {
  const int size = std::snprintf(nullptr, 0, format, text.c_str(), number);
  std::string message(static_cast<size_t>(size), '\0');
  std::snprintf(message.data(), message.size() + 1, format, text.c_str(), number);
  return message;
}

// Removes quote pairs from the end backwards: each quote met takes the previous
// occurrence of the same character with it (a lone quote goes alone).
std::string StripQuotes(std::string field) {
  size_t i = field.size();
  while (i > 0) {
    --i;
    const char quote = field[i];
    if (quote != '"' && quote != '\'')
      continue;
    field.erase(i, 1);
    const size_t partner = i == 0 ? std::string::npos : field.rfind(quote, i - 1);
    if (partner == std::string::npos)
      continue;
    field.erase(partner, 1);
    // Resuming at the partner skips the text between the pair, so other quotes in there stay: a
    // double-quoted it's keeps its apostrophe.
    i = partner;
  }
  return field;
}

// Error positions count characters, not bytes.
std::string UrlDecodeField(const std::string& field) {
  // Each %XX is one Latin-1 character, so "%E9" yields the two UTF-8 bytes of that letter. An
  // escape counts as three characters in position: in "a%zz" the error is at 2, where the escape
  // starts.
  std::string out;
  out.reserve(field.size());
  int position = 0;
  size_t i = 0;
  while (i < field.size()) {
    ++position;
    const char c = field[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%') {
      // Both digits must be there before they are read.
      if (field.size() - i < 3)
        throw hosting::EWebError("Error decoding URL style (%XX) encoded string at position " +
                                 std::to_string(position));
      const int high = hosting::HexDigitValue(field[i + 1]);
      const int low = hosting::HexDigitValue(field[i + 2]);
      if (high < 0 || low < 0)
        throw hosting::EWebError(FormatMessage("Invalid URL encoded character (%s) at position %d",
                                               field.substr(i, 3), position));
      AppendLatin1(out, static_cast<unsigned char>(high * 16 + low));
      i += 3;
      position += 2;
    } else {
      // Multi-byte characters are copied whole so that position advances once for each; the clamp
      // covers a sequence cut off by the end of the field.
      const size_t length = std::min(Utf8Length(static_cast<unsigned char>(c)), field.size() - i);
      out.append(field, i, length);
      i += length;
    }
  }
  return out;
}

} // namespace

TTag TagKindOf(std::string_view name) {
  static const std::pair<std::string_view, TTag> Kinds[] = {
      {"LINK", TTag::tgLink},         {"IMAGE", TTag::tgImage},   {"TABLE", TTag::tgTable},
      {"IMAGEMAP", TTag::tgImageMap}, {"OBJECT", TTag::tgObject}, {"EMBED", TTag::tgEmbed},
  };
  for (const auto& [text, kind] : Kinds)
    if (SameText(name, text))
      return kind;
  return TTag::tgCustom;
}

// A rooted name comes back with only its backslashes turned. Any other is walked part by part from
// the executable's directory, so a name written with different letter case still finds its file on
// a case-sensitive disk.
std::string DataFileName(std::string_view fileName) {
  std::string name(fileName);
  const bool driveLetter = name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':';
  std::replace(name.begin(), name.end(), '\\', '/');
  if (driveLetter || (!name.empty() && name.front() == '/'))
    return name;

  std::string path = hosting::ExecutableDirectory();
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos)
      end = name.size();
    const std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty())
      continue;
    std::string next = path + "/" + part;
    // The exact spelling wins over a match by case. With neither, the part stays as written, and a
    // later open reports that name.
    if (!Exists(next)) {
      const std::string entry = FindEntryIgnoringCase(path, part);
      if (!entry.empty())
        next = path + "/" + entry;
    }
    path = std::move(next);
  }
  return path;
}

std::string ReadTemplateFile(const std::string& fullName) {
  const TFileDescriptor file(::open(fullName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0)
    RaiseCannotOpen(fullName, errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count < 0) {
      // A read interrupted by a signal has lost nothing and is tried again.
      if (errno == EINTR)
        continue;
      RaiseCannotOpen(fullName, errno);
    }
    if (count == 0)
      break;
    bytes.append(buffer, static_cast<size_t>(count));
  }

  // The byte order mark alone decides the encoding: with it the text is taken as UTF-8 and the
  // mark dropped, without it bytes from 0x80 up are read as Latin-1.
  const bool utf8 = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const size_t begin = utf8 ? 3 : 0;

  int line = 1;
  size_t lineStart = begin;
  while (lineStart < bytes.size()) {
    const size_t feed = bytes.find('\n', lineStart);
    const size_t lineEnd = feed == std::string::npos ? bytes.size() : feed + 1;
    // The length includes the line feed and is measured before conversion, so 4095 bytes pass and
    // 4096 raise.
    if (lineEnd - lineStart >= TemplateBufferSize)
      throw hosting::EWebError(FormatMessage("%s on line %d", "Line too long", line));
    lineStart = lineEnd;
    ++line;
  }

  if (utf8)
    return bytes.substr(begin);
  // ASCII is the same in both; only the rest is converted byte by byte.
  const size_t ascii = hosting::AsciiPrefixLength(bytes);
  if (ascii == bytes.size())
    return bytes;
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  text.append(bytes, 0, ascii);
  for (size_t i = ascii; i < bytes.size(); ++i)
    AppendLatin1(text, static_cast<unsigned char>(bytes[i]));
  return text;
}

// Double quotes keep separators inside a field: x="a b" c gives two fields. A field that starts
// with a quote loses its outer pair here even when stripQuotes is false. A missing closing quote
// extends the field to the end.
hosting::TStrings SplitTagParams(std::string_view paramText, bool stripQuotes) {
  hosting::TStrings fields;
  const auto isSeparator = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  size_t i = 0;
  const size_t n = paramText.size();
  while (i < n) {
    while (i < n && isSeparator(paramText[i]))
      ++i;
    if (i >= n)
      break;
    std::string field;
    if (paramText[i] == '"') {
      const size_t close = paramText.find('"', i + 1);
      const size_t end = close == std::string_view::npos ? n : close;
      field = paramText.substr(i + 1, end - i - 1);
      i = close == std::string_view::npos ? n : close + 1;
    } else {
      const size_t start = i;
      while (i < n && !isSeparator(paramText[i])) {
        if (paramText[i] == '"') {
          // A quoted part ends the field with its closing quote.
          const size_t close = paramText.find('"', i + 1);
          i = close == std::string_view::npos ? n : close + 1;
          break;
        }
        ++i;
      }
      field = paramText.substr(start, i - start);
    }
    // Stripping comes before decoding, so a quote written as %22 survives.
    if (stripQuotes)
      field = StripQuotes(std::move(field));
    fields.AddText(UrlDecodeField(field));
  }
  return fields;
}

TPageProducer::TPageProducer(const TSettings& settings)
    : TCustomContentProducer(settings.Name), HTMLFile(settings.HTMLFile),
      StripParamQuotes(settings.StripParamQuotes) {}

// The file is located and read at every call, so an edited template shows in the next page.
std::string TPageProducer::Content() {
  return ContentFromString(ReadTemplateFile(DataFileName(HTMLFile)));
}

std::string TPageProducer::ContentFromString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t open = text.find('<', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t k = open + 1;
    while (k < n && IsTagSpace(text[k]))
      ++k;
    if (k >= n || text[k] != '#') {
      // Only the "<" is consumed, so a tag starting right after it is still found, as in "<<#a>".
      out += '<';
      i = open + 1;
      continue;
    }
    ++k;
    while (k < n && IsTagSpace(text[k]))
      ++k;
    const size_t nameStart = k;
    // A name that cannot start with a letter or underscore is one whole character: "<#5x>" has the
    // name "5" and the parameter "x".
    if (k < n && IsNameStart(text[k])) {
      while (k < n && IsNameChar(text[k]))
        ++k;
    } else if (k < n) {
      k += std::min(Utf8Length(static_cast<unsigned char>(text[k])), n - k);
    }
    const std::string name(text.substr(nameStart, k - nameStart));

    const size_t paramStart = k;
    char quote = 0;
    // A ">" inside single or double quotes does not end the tag. An unclosed tag or quote runs to
    // the end of the text.
    while (k < n && (quote || text[k] != '>')) {
      if (quote) {
        if (text[k] == quote)
          quote = 0;
      } else if (text[k] == '"' || text[k] == '\'') {
        quote = text[k];
      }
      ++k;
    }
    size_t paramBegin = paramStart, paramEnd = k;
    while (paramBegin < paramEnd && IsTagSpace(text[paramBegin]))
      ++paramBegin;
    while (paramEnd > paramBegin && IsTagSpace(text[paramEnd - 1]))
      --paramEnd;
    const hosting::TStrings params =
        SplitTagParams(text.substr(paramBegin, paramEnd - paramBegin), StripParamQuotes);

    std::string replaceText;
    // Without a handler the tag simply disappears.
    if (OnHTMLTag)
      OnHTMLTag(*this, TagKindOf(name), name, params, replaceText);
    // The replacement goes straight to the output and is not scanned for tags again.
    out += replaceText;
    i = k < n ? k + 1 : n;
  }
  return out;
}

// The static is initialised once even with concurrent first callers, and the locale is never
// freed, so callers may keep it. If the first one cannot be loaded, the C locale stands in.
locale_t UserTimeLocale() {
  static const locale_t Locale = [] {
    locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (!locale)
      locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return locale;
  }();
  return Locale;
}

std::string FormatServerTime(const std::tm& localTime, locale_t locale) {
  const auto format = [&](nl_item item) {
    char buffer[256];
    const size_t size =
        ::strftime_l(buffer, sizeof buffer, ::nl_langinfo_l(item, locale), &localTime, locale);
    return std::string(buffer, size);
  };
  std::string text = format(D_FMT);
  // Exactly midnight gives the date alone; one second later the time is added.
  if (localTime.tm_hour != 0 || localTime.tm_min != 0 || localTime.tm_sec != 0)
    text += " " + format(T_FMT);
  return text;
}

std::string ServerTimeNow() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so concurrent calls do not share a result.
  std::tm local{};
  ::localtime_r(&now, &local);
  return FormatServerTime(local, UserTimeLocale());
}

} // namespace web

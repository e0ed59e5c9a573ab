#include "hosting/HttpDate.h"

#include <array>
#include <cstdio>
#include <vector>

#include "hosting/HttpText.h"

namespace hosting {

namespace {

constexpr std::array<std::string_view, 7> ShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 146097 is the number of days in 400 years and 719468 moves day 0 to 1970-01-01. For that date
// January counts as month 10 of 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
// 719468 = 0. The month must be 1 to 12, as nothing here checks it.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections take out leap days before dividing by 365, so the last day of a leap
  // year does not spill into the next. Day 0 gives doe 135080 and yoe 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March year before, so they get the year back that
  // DaysFromCivil took off.
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

class TDateParser {
public:
  explicit TDateParser(std::string_view text) : FText(text) {}

  TDateTime Parse() {
    std::vector<std::string_view> words = Split(FText, " ");
    if (words.empty())
      Fail();
    std::string_view dayName = words[0];
    bool hasComma = !dayName.empty() && dayName.back() == ',';
    if (hasComma)
      dayName.remove_suffix(1);
    CheckDay(dayName);
    // This test comes before the five-word one, since only the dash in the second word tells the
    // two comma forms apart. The zone word is neither required nor read.
    if (hasComma && words.size() >= 3 && words[1].find('-') != std::string_view::npos) {
      // Sunday, 06-Nov-94 08:49:37 GMT
      std::vector<std::string_view> parts = Split(words[1], "-");
      if (parts.size() != 3)
        Fail();
      return Build(Number(parts[2]), MonthOf(parts[1]), Number(parts[0]), words[2]);
    }
    if (hasComma && words.size() >= 5) // Sun, 06 Nov 1994 08:49:37 GMT
      return Build(Number(words[3]), MonthOf(words[2]), Number(words[1]), words[4]);
    if (!hasComma && words.size() >= 5) // Sun Nov  6 08:49:37 1994
      return Build(Number(words[4]), MonthOf(words[1]), Number(words[2]), words[3]);
    Fail();
  }

private:
  std::string_view FText;

  [[noreturn]] void Fail() const {
    throw EWebError("'" + std::string(FText) + "' is not a valid date");
  }

  // Runs of blanks count as one, which the two blanks of "Nov  6" need. With other separators an
  // empty piece between two of them is kept, so "08::37" still has three parts and Number rejects
  // the empty one.
  static std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find_first_of(separators, pos);
      if (end == std::string_view::npos)
        end = text.size();
      if (end > pos || separators != " ")
        words.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return words;
  }

  static void CheckDay(std::string_view name) {
    for (size_t i = 0; i < ShortDays.size(); ++i)
      if (SameText(name, ShortDays[i]) || SameText(name, LongDays[i]))
        return;
    throw EWebError(std::string(name) + " is not a valid day");
  }

  static int MonthOf(std::string_view name) {
    for (size_t i = 0; i < Months.size(); ++i)
      if (SameText(name, Months[i]))
        return static_cast<int>(i) + 1;
    throw EWebError(std::string(name) + " is not a valid month");
  }

  // Four digits at most keep the value within 0 to 9999, and a sign is refused, so callers need
  // not test for negatives.
  int Number(std::string_view digits) const {
    if (digits.empty() || digits.size() > 4)
      Fail();
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9')
        Fail();
      value = value * 10 + (c - '0');
    }
    return value;
  }

  TDateTime Build(int year, int month, int day, std::string_view time) const {
    std::vector<std::string_view> parts = Split(time, ":");
    if (parts.size() != 3)
      Fail();
    int hour = Number(parts[0]), minute = Number(parts[1]), second = Number(parts[2]);
    // Two-digit years are placed between 1950 and 2049: 94 becomes 1994, 49 becomes 2049.
    if (year < 100)
      year += year < 50 ? 2000 : 1900;
    // Second 60 is let through for leap seconds; 23:59:60 adds up to 86400 and so equals midnight
    // of the next day.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
      Fail();
    return EncodeDateTime(year, month, day, hour, minute, second);
  }
};

} // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

namespace {

// As printf's "%.<digits>d": a sign when negative, then at least digits digits.
void AppendPadded(std::string& out, int64_t value, int digits) {
  if (value < 0)
    out += '-';
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buffer[24];
  int length = 0;
  do {
    buffer[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (int i = length; i < digits; ++i)
    out += '0';
  while (length > 0)
    out += buffer[--length];
}

} // namespace

std::string FormatHttpDate(TDateTime date) {
  int64_t days = date >= 0 ? date / 86400 : (date - 86399) / 86400;
  int64_t seconds = date - days * 86400;
  int year, month, day;
  CivilFromDays(days, year, month, day);
  int weekday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
  // Put together by hand: a file answer formats one or two dates, and printf costs more
  // than the rest of the head.
  std::string out;
  out.reserve(32);
  out += ShortDays[weekday];
  out += ", ";
  AppendPadded(out, day, 2);
  out += ' ';
  out += Months[month - 1];
  out += ' ';
  AppendPadded(out, year, 4);
  out += ' ';
  AppendPadded(out, seconds / 3600, 2);
  out += ':';
  AppendPadded(out, seconds / 60 % 60, 2);
  out += ':';
  AppendPadded(out, seconds % 60, 2);
  out += " GMT";
  return out;
}

TDateTime ParseHttpDate(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty())
    return NoDate;
  return TDateParser(text).Parse();
}

} // namespace hosting

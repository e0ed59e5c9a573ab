#pragma once
// HTTP dates. Dates are taken as written: no zone conversion either way.

#include <string>
#include <string_view>

#include "hosting/HttpTypes.h"

namespace hosting {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(TDateTime date);

// Reads the RFC 1123 form, the RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and
// the asctime form ("Sun Nov  6 08:49:37 1994"). Empty text gives NoDate. Raises
// EWebError "%s is not a valid day", "%s is not a valid month" or "'%s' is not a valid date".
TDateTime ParseHttpDate(std::string_view text);

// Seconds since the epoch of a civil date and time taken as UTC.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second);

} // namespace hosting

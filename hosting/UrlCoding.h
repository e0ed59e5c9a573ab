#pragma once
// Decoding of request targets and of query, form and cookie fields.

#include <string>
#include <string_view>

#include "hosting/Strings.h"

namespace hosting {

// The pieces of a request target. Path is decoded; the others are as received.
struct TTargetParts {
  std::string RawPath; // up to the first "?"
  std::string Query;   // after the first "?"
  std::string Path;    // decoded path
  std::string UrlHost; // host (with port) of an absolute-URL target, else empty
};

// Backslashes become "/" (up to a "#"), an absolute URL keeps only its path, a "#"
// and what follows go, then %XX and %uXXXX are decoded (invalid escapes are dropped)
// and the bytes are read as UTF-8.
TTargetParts SplitTarget(std::string_view target);
std::string DecodePath(std::string_view rawPath, std::string* urlHost = nullptr);

// One field: "+" is a blank, "%%" a "%", "%XX" that byte. Raises EWebError
// "Error decoding URL style (%XX) encoded string at position %d" or
// "Invalid URL encoded character (%s) at position %d".
std::string DecodeField(std::string_view text);

// Splits at "&" outside double quotes and decodes each entry.
TStrings DecodeFields(std::string_view text);

// "name=value" pairs of a Cookie header, split at ";".
void AddCookies(TStrings& fields, std::string_view header);

// Standard base64; characters outside the alphabet are skipped.
std::string DecodeBase64(std::string_view text);

} // namespace hosting

/*
 * Supplies the fuzz targets' text checks, leaving UTF-8 validity to the hosting code's own
 * routine.
 */
#include "FuzzSupport.h"

#include "hosting/HttpText.h"

namespace fuzzing {

bool IsValidUtf8Text(std::string_view text) {
  return hosting::IsValidUtf8(text);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace fuzzing

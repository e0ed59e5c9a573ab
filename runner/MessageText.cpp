#include "runner/MessageText.h"

namespace runner {

std::string WithFullStop(std::string message) {
  // UTF-8: the last byte of a multi-byte character is above "." just as its code is.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
    message += '.';
  return message;
}

} // namespace runner

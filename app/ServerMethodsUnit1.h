#pragma once
// The program's server methods. Instances keep no state, so any number may run at once.

#include <string>

#include "hosting/Component.h"
#include "server/ServerClass.h"

namespace server {

class TServerMethods1 : public hosting::TComponent {
public:
  std::u16string EchoString(std::u16string Value);
  // Value reversed; a surrogate pair stays in order so the character survives.
  std::u16string ReverseString(std::u16string Value);

  static const TServerClass& ServerClass();
};

} // namespace server

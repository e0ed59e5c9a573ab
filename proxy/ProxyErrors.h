#pragma once
// Failures of proxy generation. Both carry the message shown to the client.

#include "hosting/HttpTypes.h"

namespace proxy {

class TDSProxyException : public hosting::EWebError {
public:
  using hosting::EWebError::EWebError;
};

// The output file could not be created (or completed).
class EFCreateError : public hosting::EWebError {
public:
  using hosting::EWebError::EWebError;
};

} // namespace proxy

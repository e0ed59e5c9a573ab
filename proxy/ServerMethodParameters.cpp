#include "proxy/MetaDataProvider.h"

namespace proxy {

// Until the host offers its table there is no connection to be had.
std::optional<server::TMethodParametersTable> ReadServerMethodParameters(server::TDSServer&) {
  return std::nullopt;
}

} // namespace proxy

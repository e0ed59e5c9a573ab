#include "proxy/MetaDataProvider.h"

#include "server/DSServer.h"

namespace proxy {

std::optional<server::TMethodParametersTable>
ReadServerMethodParameters(server::TDSServer& server) {
  // A started host always reports its built-in classes, so an empty table means the
  // host is stopped and takes no connection.
  server::TMethodParametersTable table = server.GetServerMethodParameters();
  if (table.empty())
    return std::nullopt;
  return table;
}

} // namespace proxy

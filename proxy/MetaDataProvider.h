#pragma once
// Where a proxy writer's metadata comes from: a loader that fills the model from a
// server-method host's method-parameter table.

#include <functional>
#include <memory>
#include <optional>

#include "hosting/Component.h"
#include "proxy/ProxyMetadata.h"
#include "server/MethodParametersTable.h"

namespace server {
class TDSServer;
}

namespace proxy {

class IDSProxyMetaDataLoader {
public:
  virtual ~IDSProxyMetaDataLoader() = default;
  // Replaces metadata's content by the host's current classes and methods.
  // Raises TDSProxyException "No connection" when the host cannot be reached.
  virtual void Load(TDSProxyMetadata& metadata) = 0;
};

// Reads a host's table; nothing when no connection to the host can be had.
using TMethodParametersSource =
    std::function<std::optional<server::TMethodParametersTable>(server::TDSServer&)>;

class TDSServerMetaDataProvider : public hosting::TComponent {
public:
  struct TSettings {
    std::string Name{};
    server::TDSServer* Server = nullptr;
  };

  TDSServerMetaDataProvider();
  explicit TDSServerMetaDataProvider(TSettings settings);

  server::TDSServer* Server() const { return FServer; }
  // The owner clears the link when the host goes away.
  void SetServer(server::TDSServer* server) { FServer = server; }

  bool HasProvider() const { return FServer != nullptr; }
  // A loader bound to Server, or null when Server is not set.
  std::shared_ptr<IDSProxyMetaDataLoader> GetProvider() const;

  // Tests feed tables without a host; an empty source restores the host's own.
  void SetTableSourceForTesting(TMethodParametersSource source) { FSource = std::move(source); }

private:
  server::TDSServer* FServer = nullptr;
  TMethodParametersSource FSource;
};

// The host's own answer, through its GetServerMethodParameters().
std::optional<server::TMethodParametersTable> ReadServerMethodParameters(server::TDSServer& server);

} // namespace proxy

/*
 * Connects a linked server host to the proxy model: the provider hands out a loader only while a
 * host is set, and the loader reads the method-parameter table anew on each Load, so nothing is
 * fetched when the loader is made.
 */
#include "proxy/MetaDataProvider.h"

#include "proxy/ProxyErrors.h"

namespace proxy {

namespace {

class TServerMetaDataLoader : public IDSProxyMetaDataLoader {
public:
  TServerMetaDataLoader(server::TDSServer& server, TMethodParametersSource source)
      : FServer(server), FSource(std::move(source)) {}

  void Load(TDSProxyMetadata& metadata) override {
    std::optional<server::TMethodParametersTable> table = FSource(FServer);
    if (!table)
      throw TDSProxyException("No connection");
    metadata.LoadMetadata(*table);
  }

private:
  // Only a reference: the host must outlive the loader, even once the provider's link is cleared.
  server::TDSServer& FServer;
  TMethodParametersSource FSource;
};

} // namespace

TDSServerMetaDataProvider::TDSServerMetaDataProvider() : TDSServerMetaDataProvider(TSettings{}) {}

TDSServerMetaDataProvider::TDSServerMetaDataProvider(TSettings settings)
    : hosting::TComponent(std::move(settings.Name)), FServer(settings.Server) {}

std::shared_ptr<IDSProxyMetaDataLoader> TDSServerMetaDataProvider::GetProvider() const {
  if (!FServer)
    return nullptr;
  return std::make_shared<TServerMetaDataLoader>(
      *FServer, FSource ? FSource : TMethodParametersSource(ReadServerMethodParameters));
}

} // namespace proxy

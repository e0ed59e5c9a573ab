#pragma once
// An OpenAPI 3.1 description of the REST calls the browser proxy makes: one operation per
// selected method (and a second for a GET whose inputs may go in a body), the session
// header, the reply envelopes and the other answers of the protocol.

#include "proxy/JavaScriptProxyWriter.h"

namespace proxy {

inline constexpr const char* OpenAPIWriterName = "OpenAPI";
inline constexpr const char* DescriptionFileID = "description";

class TDSOpenAPIProxyWriter : public TDSJavaScriptProxyWriter {
public:
  // Writes the JSON document into the "description" sink.
  void WriteProxy() override;
  // The document itself.
  std::string DescriptionText();
};

// "OpenAPI": openapi.json
class TDSClientProxyWriterOpenAPI : public TDSProxyWriter {
public:
  std::unique_ptr<TDSCustomProxyWriter> CreateProxyWriter() const override;
  TDSProxyWriterProperties Properties() const override;
  std::vector<TDSProxyFileDescription> FileDescriptions() const override;
};

} // namespace proxy

#pragma once
// The browser clients beside the classic proxy: an ES module with one class per server
// class and one async method per server method, and TypeScript declarations for both
// that module and the classic proxy. Classes and methods are the classic proxy's.

#include "proxy/JavaScriptProxyWriter.h"

namespace proxy {

inline constexpr const char* JavaScriptModuleWriterName = "Java Script Module";
inline constexpr const char* JavaScriptModuleDeclarationsWriterName =
    "Java Script Module Declarations";
inline constexpr const char* JavaScriptRESTDeclarationsWriterName = "Java Script REST Declarations";

class TDSJavaScriptModuleProxyWriter : public TDSJavaScriptProxyWriter {
public:
  // Writes the module into the "implementation" sink and its declarations into the
  // "declarations" sink, each when present.
  void WriteProxy() override;

private:
  void WriteModule(const std::vector<const TDSProxyClass*>& classes);
  void WriteModuleDeclarations(const std::vector<const TDSProxyClass*>& classes);
};

// "Java Script Module": js/serverfunctions.module.js
class TDSClientProxyWriterJavaScriptModule : public TDSProxyWriter {
public:
  std::unique_ptr<TDSCustomProxyWriter> CreateProxyWriter() const override;
  TDSProxyWriterProperties Properties() const override;
  std::vector<TDSProxyFileDescription> FileDescriptions() const override;
};

// "Java Script Module Declarations": js/serverfunctions.module.d.ts
class TDSClientProxyWriterJavaScriptModuleDeclarations
    : public TDSClientProxyWriterJavaScriptModule {
public:
  std::vector<TDSProxyFileDescription> FileDescriptions() const override;
};

// "Java Script REST Declarations": js/serverfunctions.d.ts, for the classic proxy.
class TDSClientProxyWriterJavaScriptDeclarations : public TDSClientProxyWriterJavaScript {
public:
  std::vector<TDSProxyFileDescription> FileDescriptions() const override;
};

} // namespace proxy

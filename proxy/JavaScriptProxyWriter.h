#pragma once
// The browser-side proxy: one constructor per server class whose functions forward
// each call to a ServerFunctionExecutor, then the list of classes and methods.

#include <chrono>
#include <string>

#include "proxy/ProxyWriter.h"

namespace proxy {

inline constexpr const char* JavaScriptRESTWriterName = "Java Script REST";
inline constexpr const char* ImplementationFileID = "implementation";

class TDSJavaScriptProxyWriter : public TDSCustomProxyWriter {
public:
  bool GenerateURLFunctions = false;

  // Writes into the "implementation" sink. Reads the metadata after the header.
  void WriteProxy() override;

  // Whether the class, or the method of that class, goes into the proxy.
  bool IsClassSelected(const TDSProxyClass& proxyClass);
  bool IsMethodSelected(const TDSProxyMethod& method);

  static std::string Verb(const std::string& className, const TDSProxyMethod& method);
  static std::string CallName(const std::string& className, const TDSProxyMethod& method,
                              const std::string& verb);

  // Header time stamp: the locale's short date, a blank, its long time.
  static std::string FormatTimeStamp(std::chrono::system_clock::time_point when);

private:
  void WriteHeader();
  void WriteClass(const TDSProxyClass& proxyClass);
  void WriteMethod(const std::string& className, const TDSProxyMethod& method);
  void WriteClassList(const std::vector<const TDSProxyClass*>& classes);
};

// The descriptor registered as "Java Script REST".
class TDSClientProxyWriterJavaScript : public TDSProxyWriter {
public:
  std::unique_ptr<TDSCustomProxyWriter> CreateProxyWriter() const override;
  TDSProxyWriterProperties Properties() const override;
  std::vector<TDSProxyFileDescription> FileDescriptions() const override;
};

} // namespace proxy

#pragma once
// The browser-side proxy: one constructor per server class whose functions forward
// each call to a ServerFunctionExecutor, then the list of classes and methods.

#include <chrono>
#include <string>
#include <vector>

#include "proxy/ProxyWriter.h"

namespace proxy {

inline constexpr const char* JavaScriptRESTWriterName = "Java Script REST";
inline constexpr const char* ImplementationFileID = "implementation";
inline constexpr const char* DeclarationsFileID = "declarations";

class TDSJavaScriptProxyWriter : public TDSCustomProxyWriter {
public:
  bool GenerateURLFunctions = false;

  // Writes into the "implementation" sink, reading the metadata after the header, and
  // TypeScript declarations of the same text into the "declarations" sink when given one.
  void WriteProxy() override;

  // Whether the class, or the method of that class, goes into the proxy.
  bool IsClassSelected(const TDSProxyClass& proxyClass);
  bool IsMethodSelected(const TDSProxyMethod& method);

  static std::string Verb(const std::string& className, const TDSProxyMethod& method);
  static std::string CallName(const std::string& className, const TDSProxyMethod& method,
                              const std::string& verb);
  // Values of these types cannot travel in a URL path segment.
  static bool IsNonURLType(int dataType);

  // Header time stamp: the locale's short date, a blank, its long time.
  static std::string FormatTimeStamp(std::chrono::system_clock::time_point when);

protected:
  // The selected classes, in metadata order.
  std::vector<const TDSProxyClass*> SelectedClasses();
  // "// Created by the proxy generator." between two "// " lines, then an empty line.
  void WriteGeneratedNote();

private:
  void WriteDeclarations(const std::vector<const TDSProxyClass*>& classes);
  void WriteHeader();
  void WriteClass(const TDSProxyClass& proxyClass);
  void WriteMethod(const std::string& className, const TDSProxyMethod& method);
  void WriteClassList(const std::vector<const TDSProxyClass*>& classes);
  // Whether the method gets its "_URL" companion.
  bool HasURLCompanion(const TDSProxyMethod& method);
};

// The descriptor registered as "Java Script REST".
class TDSClientProxyWriterJavaScript : public TDSProxyWriter {
public:
  std::unique_ptr<TDSCustomProxyWriter> CreateProxyWriter() const override;
  TDSProxyWriterProperties Properties() const override;
  std::vector<TDSProxyFileDescription> FileDescriptions() const override;
};

} // namespace proxy

#pragma once
// Proxy writers: the descriptors a registry hands out by name, the output sinks, and
// the base every writer builds on (settings, lazily loaded metadata, mask tests).

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyMetadata.h"
#include "web/Mask.h"

namespace proxy {

enum class TDSProxyEncoding {
  System, // the platform's default: UTF-8 without a byte-order mark
  UTF8    // UTF-8 starting with the byte-order mark
};

enum class TDSProxyFeature { feRESTClient };

struct TDSProxyWriterProperties {
  std::string Language;
  std::vector<TDSProxyFeature> Features;
  std::string DefaultExcludeClasses;
  std::string DefaultExcludeMethods;
  TDSProxyEncoding DefaultEncoding = TDSProxyEncoding::System;
};

struct TDSProxyFileDescription {
  std::string ID;
  std::string DefaultFileExt; // with its dot, e.g. ".js"
};

// One output file: writes text and line ends in its encoding.
class IDSProxyWriter {
public:
  virtual ~IDSProxyWriter() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void WriteLine() = 0; // CR LF
};

// A sink over a file that stays open and owned by the caller. The byte-order mark,
// if the encoding has one, is written on construction; Flush() reports write errors.
class TDSProxyStreamWriter : public IDSProxyWriter {
public:
  TDSProxyStreamWriter(std::FILE* file, TDSProxyEncoding encoding);
  ~TDSProxyStreamWriter() override;
  void Write(std::string_view text) override;
  void WriteLine() override;
  // Pushes what is buffered to the file; false when some write failed.
  bool Flush();

private:
  std::FILE* FFile;
  bool FFailed = false;
};

// A sink that keeps the text in memory, for answers made on request.
class TDSProxyStringWriter : public IDSProxyWriter {
public:
  void Write(std::string_view text) override { FText += text; }
  void WriteLine() override { FText += "\r\n"; }
  const std::string& Text() const { return FText; }

private:
  std::string FText;
};

using TDSProxyWriterMap = std::map<std::string, std::unique_ptr<IDSProxyWriter>>;

class TDSCustomProxyWriter {
public:
  virtual ~TDSCustomProxyWriter() = default;

  std::string UnitFileName;
  std::vector<std::string> IncludeClasses;
  std::vector<std::string> ExcludeClasses;
  std::vector<std::string> IncludeMethods;
  std::vector<std::string> ExcludeMethods;
  std::shared_ptr<IDSProxyMetaDataLoader> MetaDataLoader;
  TDSProxyWriterMap ProxyWriters; // keyed by file description ID
  std::string ProgramTitle;       // blank: the writer's own wording
  std::string ProgramVersion;

  // Writes the whole proxy into the sinks.
  virtual void WriteProxy() = 0;

  // Loaded through MetaDataLoader on first use, then kept.
  const TDSProxyMetadata& Metadata();

protected:
  // An include match wins over an exclude match; a name no mask matches passes.
  bool IncludeClassName(std::string_view name);
  bool IncludeMethodName(std::string_view name);

  // Output through the sink of the given ID, with the indentation of this writer.
  void SetSink(std::string_view id);
  bool HasSink(std::string_view id) const;
  void WriteLine(std::string_view text); // indented line; an empty line has no blanks
  void Indent() { ++FIndentLevel; }
  void Outdent() { --FIndentLevel; }

private:
  bool Passes(std::string_view name, const std::vector<std::string>& include,
              const std::vector<std::string>& exclude);
  bool AnyMatches(std::string_view name, const std::vector<std::string>& masks);

  std::unique_ptr<TDSProxyMetadata> FMetadata;
  std::map<std::string, web::TMask, std::less<>> FMaskCache;
  IDSProxyWriter* FSink = nullptr;
  int FIndentLevel = 0;
};

// Describes one kind of writer to the registry and creates its writer objects.
class TDSProxyWriter {
public:
  virtual ~TDSProxyWriter() = default;
  virtual std::unique_ptr<TDSCustomProxyWriter> CreateProxyWriter() const = 0;
  virtual TDSProxyWriterProperties Properties() const = 0;
  virtual std::vector<TDSProxyFileDescription> FileDescriptions() const = 0;
};

using TDSProxyWriterClass = std::function<std::unique_ptr<TDSProxyWriter>()>;

// The process-wide registry of writer descriptors. Names compare ignoring ASCII case.
// Thread-safe; the table exists from first use until its last entry is removed.
class TDSProxyWriterFactory {
public:
  // Adds the name, or replaces the descriptor of a registered name.
  static void RegisterWriter(const std::string& name, TDSProxyWriterClass writerClass);
  static void UnregisterWriter(std::string_view name);
  static bool HasWriter(std::string_view name);
  // A new descriptor; raises "Proxy writer not specified" or "Unknown proxy writer: %s".
  static std::unique_ptr<TDSProxyWriter> GetWriter(std::string_view name);
  // In registration order.
  static std::vector<std::string> RegisteredWritersList();
};

// Splits a mask list at "," and ";", trims blanks and drops empty items.
std::vector<std::string> SplitMaskList(std::string_view text);

} // namespace proxy

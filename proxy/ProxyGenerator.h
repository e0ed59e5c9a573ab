#pragma once
// Writes a proxy file for the classes and methods of a server-method host, through
// a writer found by name in the writer registry.

#include <string>

#include "hosting/Component.h"
#include "proxy/MetaDataProvider.h"
#include "proxy/ProxyWriter.h"

namespace proxy {

struct TDSProxyGeneratorSettings {
  std::string Name{};
  std::string TargetDirectory{};
  std::string TargetUnitName{};
  std::string Writer{};
  // Mask lists: masks separated by "," or ";"; blank means no list.
  std::string IncludeClasses{};
  std::string ExcludeClasses{}; // blank: the writer's default
  std::string IncludeMethods{};
  std::string ExcludeMethods{}; // blank: the writer's default
  TDSServerMetaDataProvider* MetaDataProvider = nullptr;
  // The program's name and version, for writers that give them (the API description).
  std::string ProgramTitle{};
  std::string ProgramVersion{};
};

class TDSProxyGenerator : public hosting::TComponent {
public:
  using TSettings = TDSProxyGeneratorSettings;

  explicit TDSProxyGenerator(TSettings settings = {});

  TSettings& Settings() { return FSettings; }
  const TSettings& Settings() const { return FSettings; }
  void SetTargetDirectory(std::string directory) {
    FSettings.TargetDirectory = std::move(directory);
  }
  void SetTargetUnitName(std::string name) { FSettings.TargetUnitName = std::move(name); }

  TDSServerMetaDataProvider* MetaDataProvider() const { return FSettings.MetaDataProvider; }
  void SetMetaDataProvider(TDSServerMetaDataProvider* provider) {
    FSettings.MetaDataProvider = provider;
  }

  // Writes the proxy for the current settings, replacing the target file only once the
  // whole text is written; on failure the old file, if any, stays as it was. Raises
  // TDSProxyException, EFCreateError, or the mask error of an invalid mask.
  void Write();

  // The same proxy in memory: the text of the writer's first file, without a byte-order
  // mark. Needs no target.
  std::string WriteText() const;

  // Write() with the same settings but another writer; this generator is left as it is.
  void WriteWith(const std::string& writer, const std::string& targetDirectory,
                 const std::string& targetUnitName) const;

  // Full path of a file of the writer: directory, name, and the extension when the
  // name has none (always, for writers of several files); made absolute.
  static std::string OutputPath(const std::string& directory, const std::string& unitName,
                                const std::string& defaultExt, bool singleFile);

private:
  // Steps shared by both forms: the loader, the writer and its settings, no sinks.
  std::unique_ptr<TDSCustomProxyWriter> PrepareWriter(TDSProxyWriterProperties& properties) const;

  TSettings FSettings;
};

} // namespace proxy

/*
 * Runs a named proxy writer and delivers its output to files or as a string. Write opens a pending
 * file per file description, has PrepareWriter set up the writer from the settings, lets it write,
 * destroys it to flush, and only then commits the files. An exception before the commits leaves
 * the targets as they were, because the pending files delete themselves. WriteText takes the same
 * path with a string sink and touches no file.
 */
#include "proxy/ProxyGenerator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "proxy/ProxyErrors.h"
#include "proxy/ProxyWriter.h"

namespace proxy {

namespace {

// Takes the error code as an argument so that callers can save errno before cleanup changes it.
[[noreturn]] void RaiseCreateError(const std::string& path, int error) {
  throw EFCreateError("Cannot create file \"" + path + "\". " +
                      std::system_category().message(error));
}

// The new content goes to a hidden file beside the target and replaces the target
// only when complete, so readers never see a partial file and a failed write never
// leaves one that looks fresh.
class TPendingFile {
public:
  explicit TPendingFile(std::string target) : FTarget(std::move(target)) {
    struct stat existing {};
    // Any failure of stat counts as "not there"; a missing directory, for example, is then
    // reported by open.
    const bool exists = ::stat(FTarget.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
      RaiseCreateError(FTarget, EISDIR);
    // rename needs write permission on the directory only, so without this check a read-only
    // target would be replaced.
    if (exists && ::access(FTarget.c_str(), W_OK) != 0)
      RaiseCreateError(FTarget, errno);

    // Shared by all instances, and atomic for use from several threads. With the process id it
    // gives names such as ".api.json.4321.0.tmp". They lie in the target's directory because
    // rename cannot cross file systems.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path targetPath(FTarget);
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      FTemporary = (targetPath.parent_path() /
                    ("." + targetPath.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter++) + ".tmp"))
                       .string();
      // O_EXCL refuses a name that exists, such as a leftover of a killed process, and the loop
      // tries the next number.
      fd = ::open(FTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST)
        RaiseCreateError(FTarget, errno);
    }
    if (fd < 0)
      RaiseCreateError(FTarget, EEXIST);
    // Keeps the permissions of the file being replaced; the mask drops the file type bits, so
    // 0100640 gives 0640.
    if (exists)
      ::fchmod(fd, existing.st_mode & 07777);
    FFile = ::fdopen(fd, "wb");
    if (!FFile) {
      // The destructor does not run when a constructor throws, so the descriptor and the file are
      // cleaned up by hand.
      const int error = errno;
      ::close(fd);
      ::unlink(FTemporary.c_str());
      RaiseCreateError(FTarget, error);
    }
  }

  // An open FFile means that Commit was not reached; the unfinished file is then removed.
  ~TPendingFile() {
    if (FFile) {
      std::fclose(FFile);
      ::unlink(FTemporary.c_str());
    }
  }

  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  std::FILE* File() const { return FFile; }

  // Completes the file and moves it over the target.
  void Commit() {
    // Keeps the first error and skips the later steps, but fclose runs in any case.
    int error = 0;
    if (std::fflush(FFile) != 0 || std::ferror(FFile))
      error = errno ? errno : EIO;
    // Forces the data to disk before the rename, so a crash cannot leave the target's name on a
    // file without its content.
    if (!error && ::fsync(::fileno(FFile)) != 0)
      error = errno;
    if (std::fclose(FFile) != 0 && !error)
      error = errno;
    // Cleared before anything is raised, or the destructor would close the stream twice.
    FFile = nullptr;
    if (!error && ::rename(FTemporary.c_str(), FTarget.c_str()) != 0)
      error = errno;
    if (error) {
      ::unlink(FTemporary.c_str());
      RaiseCreateError(FTarget, error);
    }
  }

private:
  std::string FTarget;
  std::string FTemporary;
  std::FILE* FFile = nullptr;
};

// The pointer is needed because TPendingFile cannot be copied or moved, which a growing vector
// requires.
struct TOutput {
  std::string ID;
  std::unique_ptr<TPendingFile> File;
};

bool IsBlankText(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// A blank setting means the default, not "exclude nothing".
std::vector<std::string> MaskListOrDefault(const std::string& text, const std::string& fallback) {
  return SplitMaskList(IsBlankText(text) ? fallback : text);
}

} // namespace

TDSProxyGenerator::TDSProxyGenerator(TSettings settings)
    : hosting::TComponent(settings.Name), FSettings(std::move(settings)) {}

std::string TDSProxyGenerator::OutputPath(const std::string& directory, const std::string& unitName,
                                          const std::string& defaultExt, bool singleFile) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/')
    path += '/';
  std::filesystem::path name(unitName);
  if (!singleFile)
    name.replace_extension(defaultExt);
  else if (name.filename().string().find('.') == std::string::npos)
    name += defaultExt;
  path += name.string();
  return std::filesystem::absolute(path).lexically_normal().string();
}

void TDSProxyGenerator::Write() {
  std::vector<TDSProxyFileDescription> descriptions =
      TDSProxyWriterFactory::GetWriter(FSettings.Writer)->FileDescriptions();

  // The files exist before the metadata is read.
  std::vector<TOutput> outputs;
  for (const auto& description : descriptions)
    outputs.push_back({description.ID, std::make_unique<TPendingFile>(OutputPath(
                                           FSettings.TargetDirectory, FSettings.TargetUnitName,
                                           description.DefaultFileExt, descriptions.size() == 1))});

  TDSProxyWriterProperties properties;
  // Declared after outputs, so on an exception the writer and its sinks go before the files they
  // write to.
  std::unique_ptr<TDSCustomProxyWriter> writer = PrepareWriter(properties);
  for (const auto& output : outputs)
    writer->ProxyWriters[output.ID] =
        std::make_unique<TDSProxyStreamWriter>(output.File->File(), properties.DefaultEncoding);

  writer->WriteProxy();

  writer.reset(); // flushes the sinks
  for (auto& output : outputs)
    output.File->Commit();
}

// Sets everything but the sinks, which the caller must add before WriteProxy. Raises when there is
// no provider or it gives no loader.
std::unique_ptr<TDSCustomProxyWriter>
TDSProxyGenerator::PrepareWriter(TDSProxyWriterProperties& properties) const {
  std::shared_ptr<IDSProxyMetaDataLoader> loader =
      FSettings.MetaDataProvider ? FSettings.MetaDataProvider->GetProvider() : nullptr;
  if (!loader)
    throw TDSProxyException("No proxy meta data");

  std::unique_ptr<TDSProxyWriter> descriptor = TDSProxyWriterFactory::GetWriter(FSettings.Writer);
  std::unique_ptr<TDSCustomProxyWriter> writer = descriptor->CreateProxyWriter();
  properties = descriptor->Properties();

  writer->UnitFileName = FSettings.TargetUnitName;
  writer->IncludeClasses = SplitMaskList(FSettings.IncludeClasses);
  writer->IncludeMethods = SplitMaskList(FSettings.IncludeMethods);
  writer->ExcludeClasses =
      MaskListOrDefault(FSettings.ExcludeClasses, properties.DefaultExcludeClasses);
  writer->ExcludeMethods =
      MaskListOrDefault(FSettings.ExcludeMethods, properties.DefaultExcludeMethods);
  writer->MetaDataLoader = loader;
  writer->ProgramTitle = FSettings.ProgramTitle;
  writer->ProgramVersion = FSettings.ProgramVersion;
  return writer;
}

std::string TDSProxyGenerator::WriteText() const {
  std::vector<TDSProxyFileDescription> descriptions =
      TDSProxyWriterFactory::GetWriter(FSettings.Writer)->FileDescriptions();
  if (descriptions.empty())
    return {};
  TDSProxyWriterProperties properties;
  std::unique_ptr<TDSCustomProxyWriter> writer = PrepareWriter(properties);
  auto sink = std::make_unique<TDSProxyStringWriter>();
  TDSProxyStringWriter* text = sink.get();
  // Only the first described file gets a sink. The writer owns it, so text is valid only while the
  // writer lives.
  writer->ProxyWriters[descriptions.front().ID] = std::move(sink);
  writer->WriteProxy();
  return text->Text();
}

void TDSProxyGenerator::WriteWith(const std::string& writer, const std::string& targetDirectory,
                                  const std::string& targetUnitName) const {
  // Works on a copy: this generator keeps its settings, while the provider and filters carry over.
  TSettings settings = FSettings;
  settings.Writer = writer;
  settings.TargetDirectory = targetDirectory;
  settings.TargetUnitName = targetUnitName;
  TDSProxyGenerator(std::move(settings)).Write();
}

} // namespace proxy

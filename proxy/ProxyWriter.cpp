/*
 * Keeps the table of proxy writers by name and supplies what a concrete writer needs to produce
 * its text. The five built-in writers enter the table during static initialization; GetWriter()
 * later looks a name up and runs its factory to make a fresh descriptor. A writer created from a
 * descriptor pulls its metadata on demand, tests names against the mask lists and sends lines to
 * the sink last chosen with SetSink(). The registry is shared by the whole process and guarded by
 * one mutex, while the writer base and the sinks do no locking.
 */
#include "proxy/ProxyWriter.h"

#include <algorithm>
#include <mutex>

#include "proxy/JavaScriptModuleProxyWriter.h"
#include "proxy/JavaScriptProxyWriter.h"
#include "proxy/OpenAPIProxyWriter.h"
#include "proxy/ProxyErrors.h"

namespace proxy {

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

bool IsBlank(char c) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
  // signed and being trimmed as blanks.
  return static_cast<unsigned char>(c) <= ' ';
}

struct TRegistryEntry {
  std::string Name;
  TDSProxyWriterClass WriterClass;
};

// Created on first use and dropped with its last entry.
struct TRegistry {
  std::mutex Lock;
  std::unique_ptr<std::vector<TRegistryEntry>> Entries;

  // Call with Lock held and Entries not null; the iterator is good only until the table changes.
  std::vector<TRegistryEntry>::iterator Find(std::string_view name) {
    return std::find_if(Entries->begin(), Entries->end(),
                        [&](const TRegistryEntry& e) { return SameTextAscii(e.Name, name); });
  }
};

TRegistry& Registry() {
  // A function-local static is ready even for registrations made during static initialization. It
  // is completed inside the TBuiltInWriters constructor at the latest, so it is destroyed after
  // BuiltInWriters, whose destructor still uses it.
  static TRegistry registry;
  return registry;
}

// The built-in writers are there from start-up to shutdown.
template <class TDescriptor> TDSProxyWriterClass DescriptorClass() {
  return [] { return std::make_unique<TDescriptor>(); };
}

// Must name the same writers as the TBuiltInWriters constructor, because the destructor
// unregisters from this list.
constexpr const char* BuiltInWriterNames[] = {
    JavaScriptRESTWriterName, JavaScriptRESTDeclarationsWriterName, JavaScriptModuleWriterName,
    JavaScriptModuleDeclarationsWriterName, OpenAPIWriterName};

struct TBuiltInWriters {
  TBuiltInWriters() {
    TDSProxyWriterFactory::RegisterWriter(JavaScriptRESTWriterName,
                                          DescriptorClass<TDSClientProxyWriterJavaScript>());
    TDSProxyWriterFactory::RegisterWriter(
        JavaScriptRESTDeclarationsWriterName,
        DescriptorClass<TDSClientProxyWriterJavaScriptDeclarations>());
    TDSProxyWriterFactory::RegisterWriter(JavaScriptModuleWriterName,
                                          DescriptorClass<TDSClientProxyWriterJavaScriptModule>());
    TDSProxyWriterFactory::RegisterWriter(
        JavaScriptModuleDeclarationsWriterName,
        DescriptorClass<TDSClientProxyWriterJavaScriptModuleDeclarations>());
    TDSProxyWriterFactory::RegisterWriter(OpenAPIWriterName,
                                          DescriptorClass<TDSClientProxyWriterOpenAPI>());
  }
  ~TBuiltInWriters() {
    for (const char* name : BuiltInWriterNames)
      TDSProxyWriterFactory::UnregisterWriter(name);
  }
} BuiltInWriters;

} // namespace

std::vector<std::string> SplitMaskList(std::string_view text) {
  std::vector<std::string> masks;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view item = text.substr(start, end - start);
    while (!item.empty() && IsBlank(item.front()))
      item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back()))
      item.remove_suffix(1);
    if (!item.empty())
      masks.emplace_back(item);
    // For the last item end is text.size(), so start moves past it and ends the loop. "a, ;b"
    // yields the items "a", " " and "b", and the blank one is dropped, leaving "a" and "b".
    start = end + 1;
  }
  return masks;
}

// --- Registry

void TDSProxyWriterFactory::RegisterWriter(const std::string& name,
                                           TDSProxyWriterClass writerClass) {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  if (!registry.Entries)
    registry.Entries = std::make_unique<std::vector<TRegistryEntry>>();
  auto found = registry.Find(name);
  // A replaced entry keeps its place in the list and the spelling under which it was first
  // registered.
  if (found != registry.Entries->end())
    found->WriterClass = std::move(writerClass);
  else
    registry.Entries->push_back({name, std::move(writerClass)});
}

void TDSProxyWriterFactory::UnregisterWriter(std::string_view name) {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  if (!registry.Entries)
    return;
  auto found = registry.Find(name);
  if (found != registry.Entries->end())
    registry.Entries->erase(found);
  if (registry.Entries->empty())
    registry.Entries.reset();
}

bool TDSProxyWriterFactory::HasWriter(std::string_view name) {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  return registry.Entries && registry.Find(name) != registry.Entries->end();
}

std::unique_ptr<TDSProxyWriter> TDSProxyWriterFactory::GetWriter(std::string_view name) {
  if (name.empty())
    throw TDSProxyException("Proxy writer not specified");
  // The factory is copied under the lock but called after its release. It may then use the
  // registry itself without deadlocking on the non-recursive mutex, and another thread may
  // unregister the name meanwhile. An empty function registered under a name ends up as an unknown
  // writer.
  TDSProxyWriterClass writerClass;
  {
    TRegistry& registry = Registry();
    std::lock_guard lock(registry.Lock);
    if (registry.Entries) {
      auto found = registry.Find(name);
      if (found != registry.Entries->end())
        writerClass = found->WriterClass;
    }
  }
  if (!writerClass)
    throw TDSProxyException("Unknown proxy writer: " + std::string(name));
  return writerClass();
}

std::vector<std::string> TDSProxyWriterFactory::RegisteredWritersList() {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  std::vector<std::string> names;
  if (registry.Entries)
    for (const auto& entry : *registry.Entries)
      names.push_back(entry.Name);
  return names;
}

// --- Sink

TDSProxyStreamWriter::TDSProxyStreamWriter(std::FILE* file, TDSProxyEncoding encoding)
    : FFile(file) {
  if (encoding == TDSProxyEncoding::UTF8)
    Write("\xEF\xBB\xBF");
}

TDSProxyStreamWriter::~TDSProxyStreamWriter() {
  // The result is lost here, so a caller that must know about write errors calls Flush() itself
  // first. The file has to be still open at this point.
  Flush();
}

void TDSProxyStreamWriter::Write(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), FFile) != text.size())
    FFailed = true;
}

void TDSProxyStreamWriter::WriteLine() {
  Write("\r\n");
}

bool TDSProxyStreamWriter::Flush() {
  if (std::fflush(FFile) != 0)
    FFailed = true;
  return !FFailed;
}

// --- Writer base

const TDSProxyMetadata& TDSCustomProxyWriter::Metadata() {
  if (!FMetadata) {
    // The model is filled in a local first: if Load() throws, FMetadata stays null and the next
    // call tries again. With no loader an empty model is kept, and a loader set afterwards is not
    // asked.
    auto metadata = std::make_unique<TDSProxyMetadata>();
    if (MetaDataLoader)
      MetaDataLoader->Load(*metadata);
    FMetadata = std::move(metadata);
  }
  return *FMetadata;
}

bool TDSCustomProxyWriter::IncludeClassName(std::string_view name) {
  return Passes(name, IncludeClasses, ExcludeClasses);
}

bool TDSCustomProxyWriter::IncludeMethodName(std::string_view name) {
  return Passes(name, IncludeMethods, ExcludeMethods);
}

bool TDSCustomProxyWriter::Passes(std::string_view name, const std::vector<std::string>& include,
                                  const std::vector<std::string>& exclude) {
  // The include list only rescues excluded names and does not restrict the rest: with an include
  // mask for one name and no exclude masks, other names still pass.
  return !AnyMatches(name, exclude) || AnyMatches(name, include);
}

bool TDSCustomProxyWriter::AnyMatches(std::string_view name,
                                      const std::vector<std::string>& masks) {
  for (const auto& text : masks) {
    // Each mask text is parsed once per writer and shared by the four lists, since the key is the
    // text alone.
    auto found = FMaskCache.find(text);
    if (found == FMaskCache.end())
      found = FMaskCache.emplace(text, web::TMask(text)).first;
    if (found->second.Matches(name))
      return true;
  }
  return false;
}

void TDSCustomProxyWriter::SetSink(std::string_view id) {
  auto found = ProxyWriters.find(std::string(id));
  // An unknown ID leaves no sink, and WriteLine() then drops its text until a known ID is set. The
  // map keeps ownership, so the sink must stay in it while selected.
  FSink = found != ProxyWriters.end() ? found->second.get() : nullptr;
}

bool TDSCustomProxyWriter::HasSink(std::string_view id) const {
  return ProxyWriters.find(std::string(id)) != ProxyWriters.end();
}

void TDSCustomProxyWriter::WriteLine(std::string_view text) {
  if (!FSink)
    return;
  if (!text.empty()) {
    // Two spaces per level, so level 2 gives four. Every Outdent() needs an earlier Indent(), as a
    // negative level would convert to a huge length.
    FSink->Write(std::string(static_cast<size_t>(2 * FIndentLevel), ' '));
    FSink->Write(text);
  }
  FSink->WriteLine();
}

} // namespace proxy

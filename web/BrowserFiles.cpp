/*
 * Turns the server metadata held by a module's proxy generator into scripts, declarations and an
 * API description for browsers. From the command line, HandleWriteProxyOption leads through
 * WriteProxyFiles to WriteGeneratedFiles, which walks the GeneratedFiles table. At request time,
 * RefreshStaleBrowserFile rewrites files on disk through the generator itself, while the Answer
 * functions build text in memory from a copy of its settings. Those return false, with the
 * response untouched, when the request is not theirs, so a caller can try the next handler. Caches
 * are passed in and owned by the caller.
 */
#include "web/BrowserFiles.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <sys/stat.h>

#include "hosting/HttpText.h"
#include "hosting/Platform.h"
#include "hosting/Stream.h"
#include "proxy/JavaScriptModuleProxyWriter.h"
#include "proxy/OpenAPIProxyWriter.h"
#include "web/WebModule.h"

namespace web {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view OptionName = "--write-proxy";

// The first matching component wins. The module owns it, so the reference must not outlive the
// module. It can be modified even though the module is const, and the writing functions below
// depend on that.
proxy::TDSProxyGenerator& GeneratorOf(const TDataModule& module) {
  for (size_t i = 0; i < module.ComponentCount(); ++i)
    if (auto* generator = dynamic_cast<proxy::TDSProxyGenerator*>(&module.Component(i)))
      return *generator;
  throw std::runtime_error("the web module has no proxy generator");
}

// Same steps as the refresh of a stale file at request time.
void WriteJavaScriptProxy(proxy::TDSProxyGenerator& generator, const std::string& directory,
                          const std::string& fileName) {
  // These calls change the generator itself, so directory and name must both be set before Write.
  generator.SetTargetDirectory(directory);
  generator.SetTargetUnitName(fileName);
  generator.Write();
}

// The generator's settings with another writer, as the refresh of that file does it.
auto WriterNamed(const char* writer) {
  // Captures the pointer and not the text. The lambdas end up in a static list, so the name must
  // be a constant that lives as long as the program.
  return
      [writer](proxy::TDSProxyGenerator& generator, const std::string& directory,
               const std::string& fileName) { generator.WriteWith(writer, directory, fileName); };
}

} // namespace

const std::vector<TGeneratedFile>& GeneratedFiles() {
  // Built at the first call, which the language makes thread-safe, and shared afterwards. The
  // order here is the order of writing.
  static const std::vector<TGeneratedFile> files{
      {"js/serverfunctions.js", WriteJavaScriptProxy},
      {"js/serverfunctions.d.ts", WriterNamed(proxy::JavaScriptRESTDeclarationsWriterName)},
      {"js/serverfunctions.module.js", WriterNamed(proxy::JavaScriptModuleWriterName)},
      {"js/serverfunctions.module.d.ts",
       WriterNamed(proxy::JavaScriptModuleDeclarationsWriterName)},
      // The program answers /openapi.json itself; this copy is for tools at build time.
      {"openapi.json", WriterNamed(proxy::OpenAPIWriterName)},
  };
  return files;
}

void WriteGeneratedFiles(const TDataModule& module, const std::string& outputDirectory) {
  proxy::TDSProxyGenerator& generator = GeneratorOf(module);
  for (const TGeneratedFile& file : GeneratedFiles()) {
    // With "out" and "js/serverfunctions.js" the target is out/js/serverfunctions.js; the writer
    // is then given "out/js/" and "serverfunctions.js".
    const fs::path target = fs::path(outputDirectory) / file.RelativePath;
    try {
      fs::create_directories(target.parent_path());
      // parent_path drops the last slash, so it is put back: the refresh at request time also
      // passes its directory with the separator at the end.
      file.Write(generator, target.parent_path().string() + "/", target.filename().string());
    } catch (const std::exception& error) {
      // Adds the file name to the error. The first failure ends the loop, and files already
      // written stay where they are.
      throw std::runtime_error("cannot write " + target.string() + ": " + error.what());
    }
  }
}

int WriteProxyFiles(const hosting::TWebModuleClass& moduleClass, const std::string& outputDirectory,
                    const std::string& programName, std::ostream& err) {
  try {
    // Without this check the relative paths would stand alone and the files would land in the
    // current directory.
    if (outputDirectory.empty())
      throw std::runtime_error("the output directory is empty");
    // Owns the module until the end of the try block; the pointer below and the generator found
    // through it are valid only that long.
    std::unique_ptr<hosting::TAbstractWebModule> instance = moduleClass();
    // Gives null both for a module of another type and for a null instance, so one check covers
    // the two.
    const auto* module = dynamic_cast<const TDataModule*>(instance.get());
    if (!module)
      throw std::runtime_error("the web module class makes no web module");
    WriteGeneratedFiles(*module, outputDirectory);
  } catch (const std::exception& error) {
    err << programName << ": " << error.what() << std::endl;
    return 1;
  }
  return 0;
}

// An empty result means the option is absent and the program should go on starting. Otherwise the
// value is the exit code: 0 for written, 1 for a failure while writing, 2 for a missing directory
// argument. The first occurrence decides, and other arguments are passed over without complaint.
std::optional<int> HandleWriteProxyOption(int argc, const char* const* argv,
                                          const hosting::TWebModuleClass& moduleClass,
                                          std::ostream& err) {
  // argc may be 0 and argv[0] null, and the error messages still need a name to start with.
  const std::string programName =
      argc > 0 && argv[0] ? fs::path(argv[0]).filename().string() : std::string("program");
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == OptionName) {
      // Only the end of the list counts as missing; the next argument is taken as the directory
      // whatever it looks like.
      if (i + 1 == argc) {
        err << programName << ": option " << OptionName << " needs a directory" << std::endl;
        return 2;
      }
      return WriteProxyFiles(moduleClass, argv[i + 1], programName, err);
    }
    // For "--write-proxy=out" the cut is after 13 characters plus the equals sign, leaving "out".
    // With nothing behind the sign, the empty directory is refused in WriteProxyFiles with code 1.
    if (argument.starts_with(std::string(OptionName) + "="))
      return WriteProxyFiles(moduleClass, std::string(argument.substr(OptionName.size() + 1)),
                             programName, err);
  }
  return std::nullopt;
}

std::string WriteProxyUsageLine() {
  return "  --write-proxy DIR    write the browser files generated from the server's\n"
         "                       metadata (js/serverfunctions.js, the module client, their\n"
         "                       TypeScript declarations, openapi.json) into DIR and exit\n";
}

namespace {

// The only client addresses that count as this machine, compared exactly.
constexpr std::string_view LocalAddresses[] = {"127.0.0.1", "0:0:0:0:0:0:0:1", "::1"};

// The description of the REST calls, made from the metadata at each request.
constexpr std::string_view OpenAPIPath = "/openapi.json";

// The documentation page and the browser files it loads from docs/ beside the program.
constexpr std::string_view DocsPath = "/docs";
// Stands for the whole set: AnswerDocsPage checks for this one file only before it sends the page.
constexpr std::string_view DocsScript = "swagger-ui-bundle.js";

// %s: the script name before every URL of the page; %t: the program's title.
constexpr std::string_view DocsPageText = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>%t API</title>
<link rel="stylesheet" href="%s/docs/swagger-ui.css">
</head>
<body>
<div id="api"></div>
<script src="%s/docs/swagger-ui-bundle.js"></script>
<script>
// Try-it-out keeps the session the first reply names, as the browser proxy does.
let session = null;
window.ui = SwaggerUIBundle({
  url: "%s/openapi.json",
  dom_id: "#api",
  tryItOutEnabled: true,
  requestInterceptor(request) {
    if (session && !/[?&]sid=/.test(request.url)) request.headers.Pragma = "dssession=" + session;
    return request;
  },
  responseInterceptor(response) {
    const named = /dssession=([^,\s]+)/.exec((response.headers && response.headers.pragma) || "");
    if (named) session = named[1];
    if (/\/CloseSession\//.test(response.url)) session = null;
    return response;
  },
});
</script>
</body>
</html>
)";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty one is found at every position and
// the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Browser files refreshed like the proxy when older than the executable, each with the
// declarations file written beside it, which is refreshed with it when it is stale too.
struct TRefreshedFile {
  std::string_view Name;
  const char* Writer; // null: the module's own generator, as it is set up
  std::string_view Declarations;
  const char* DeclarationsWriter;
};
constexpr TRefreshedFile RefreshedFiles[] = {
    {"serverfunctions.js", nullptr, "serverfunctions.d.ts",
     proxy::JavaScriptRESTDeclarationsWriterName},
    {"serverfunctions.module.js", proxy::JavaScriptModuleWriterName, "serverfunctions.module.d.ts",
     proxy::JavaScriptModuleDeclarationsWriterName},
};

// True when both times can be read and file's is strictly earlier than reference's.
bool IsOlderThan(const std::string& file, const std::string& reference) {
  // A file that cannot be read counts as not older. This is why a refresh leaves a missing file
  // missing.
  struct stat fileInfo, referenceInfo;
  if (::stat(file.c_str(), &fileInfo) != 0 || ::stat(reference.c_str(), &referenceInfo) != 0)
    return false;
  const timespec& a = fileInfo.st_mtim;
  const timespec& b = referenceInfo.st_mtim;
  // Nanoseconds matter only when the seconds are equal: 100 s and 5 ns is older than 100 s and 7
  // ns. Identical times are not older.
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The generated script fileName names, or null.
const TRefreshedFile* RefreshedFileNamed(const std::string& name) {
  // The result points into a constant table, so it stays valid for the whole run.
  for (const TRefreshedFile& file : RefreshedFiles)
    if (SameText(name, file.Name))
      return &file;
  return nullptr;
}

} // namespace

namespace {

// Bytes kept once and sent to many: each reply reads them from its own position.
class TSharedTextStream : public hosting::TStream {
public:
  explicit TSharedTextStream(std::shared_ptr<const std::string> text) : FText(std::move(text)) {}
  uint64_t Size() const override { return FText->size(); }
  size_t Read(char* buffer, size_t count) override {
    // FPosition never passes the size, so the subtraction cannot wrap. At the end n is 0, which
    // tells the reader to stop.
    const size_t n = std::min(count, FText->size() - FPosition);
    std::memcpy(buffer, FText->data() + FPosition, n);
    FPosition += n;
    return n;
  }
  void Rewind() override { FPosition = 0; }

private:
  // Shared ownership keeps the text alive until the last reply has been sent, even if the cache
  // lets go of it earlier. The text is const, so several streams can read it at once.
  std::shared_ptr<const std::string> FText;
  size_t FPosition = 0;
};

} // namespace

bool AnswerOpenAPIDescription(const proxy::TDSProxyGenerator& generator,
                              const hosting::TWebRequest& request, hosting::TWebResponse& response,
                              std::shared_ptr<const std::string>* cache) {
  if (!SameText(request.InternalPathInfo(), OpenAPIPath) ||
      (request.MethodType() != hosting::TMethodType::mtGet &&
       request.MethodType() != hosting::TMethodType::mtHead))
    return false;
  // Has to stay ahead of the cached branch, which encodes the text with whatever charset the
  // response has at that moment.
  response.SetContentType("application/json; charset=utf-8");
  const auto write = [&generator] {
    // Works on a copy, so choosing another writer here does not change what the module's own
    // generator writes.
    proxy::TDSProxyGenerator::TSettings settings = generator.Settings();
    settings.Writer = proxy::OpenAPIWriterName;
    return proxy::TDSProxyGenerator(settings).WriteText();
  };
  if (!cache) {
    response.SetContent(write());
    return true;
  }
  // The first request fills the cache and later ones share the encoded bytes until the caller
  // resets it. There is no lock here, so calls with the same cache must not overlap.
  if (!*cache)
    *cache = std::make_shared<const std::string>(hosting::EncodeText(write(), response.Charset()));
  response.SetContentStream(std::make_unique<TSharedTextStream>(*cache));
  return true;
}

bool AnswerDocsPage(const proxy::TDSProxyGenerator& generator, const hosting::TWebRequest& request,
                    hosting::TWebResponse& response) {
  const std::string& path = request.InternalPathInfo();
  if ((!SameText(path, DocsPath) && !SameText(path, std::string(DocsPath) + "/")) ||
      (request.MethodType() != hosting::TMethodType::mtGet &&
       request.MethodType() != hosting::TMethodType::mtHead))
    return false;
  const std::string executable = hosting::ExecutablePath();
  // Cuts the executable's name off and keeps the slash. Without a slash, npos + 1 is 0 and the
  // path becomes "docs/swagger-ui-bundle.js", relative to the current directory.
  const std::string script =
      executable.substr(0, executable.find_last_of('/') + 1) + "docs/" + std::string(DocsScript);
  struct stat info;
  // Returns true as well: the path is claimed, so the visitor reads what is missing instead of
  // being passed on to another handler.
  if (::stat(script.c_str(), &info) != 0) {
    response.SetStatusCode(hosting::status::NotFound);
    response.SetContent("The documentation page's files are not installed: " + script +
                        " is missing.");
    return true;
  }
  const std::string& title = generator.Settings().ProgramTitle;
  // The title is plain text from the settings and goes into HTML, so it is escaped before it is
  // inserted.
  std::string page = ReplaceAll(std::string(DocsPageText), "%t",
                                hosting::HtmlEscaped(title.empty() ? "restdesk" : title));
  page = ReplaceAll(std::move(page), "%s", hosting::HtmlEscaped(request.InternalScriptName()));
  response.SetContentType("text/html; charset=utf-8");
  response.SetContent(std::move(page));
  return true;
}

bool AnswerGeneratedBrowserFile(const proxy::TDSProxyGenerator& generator,
                                const std::string& fileName, hosting::TWebResponse& response,
                                std::map<std::string, std::string>* cache) {
  // Accepts both separators. With none, npos + 1 wraps to 0 and the whole text is the name.
  const std::string name = fileName.substr(fileName.find_last_of("/\\") + 1);
  const TRefreshedFile* refreshed = RefreshedFileNamed(name);
  if (!refreshed)
    return false;
  if (cache) {
    // Keyed by the name as requested, which is also the unit name given to the generator. Entries
    // are not compared with anything later, so they hold as long as the caller keeps the map.
    if (const auto made = cache->find(name); made != cache->end()) {
      response.SetContent(made->second);
      response.SetContentType("text/javascript; charset=utf-8");
      return true;
    }
  }
  proxy::TDSProxyGenerator::TSettings settings = generator.Settings();
  // A null writer leaves the one in the copied settings, which is the module's own choice.
  if (refreshed->Writer)
    settings.Writer = refreshed->Writer;
  settings.TargetUnitName = name;
  std::string text = proxy::TDSProxyGenerator(settings).WriteText();
  if (text.starts_with("\xEF\xBB\xBF"))
    text.erase(0, 3); // the file's mark of UTF-8, said in the header instead
  // Stored after the mark is removed and before the text is moved away, so a cached answer equals
  // the first one.
  if (cache)
    (*cache)[name] = text;
  response.SetContent(std::move(text));
  response.SetContentType("text/javascript; charset=utf-8");
  return true;
}

void RefreshStaleBrowserFile(proxy::TDSProxyGenerator& generator, const std::string& fileName,
                             hosting::TWebResponse& response) {
  const size_t separator = fileName.find_last_of("/\\");
  // Keeps the separator: "www/js/serverfunctions.js" splits into "www/js/" and
  // "serverfunctions.js". Without a separator the directory is empty and the name is everything.
  const std::string directory = fileName.substr(0, separator + 1);
  const std::string name = fileName.substr(separator + 1);
  const TRefreshedFile* refreshed = RefreshedFileNamed(name);
  if (!refreshed)
    return;
  // Refreshes never overlap: requests that find the file stale together write it once.
  // The generator replaces the file whole, so a request opening it meanwhile gets the
  // old or the new text, never half of one.
  static std::mutex refreshLock;
  std::lock_guard lock(refreshLock);
  const std::string executable = hosting::ExecutablePath();
  // Tested under the lock, so a request that waited for another's refresh sees the new time and
  // returns without writing again.
  if (!IsOlderThan(fileName, executable))
    return;
  // Names the file being worked on, so the message in the handler blames the script or its
  // declarations correctly.
  std::string writing = fileName;
  try {
    if (refreshed->Writer)
      generator.WriteWith(refreshed->Writer, directory, name);
    else
      WriteJavaScriptProxy(generator, directory, name);
    writing = directory + std::string(refreshed->Declarations);
    // Reached only when the script was stale. Declarations that are missing or already newer than
    // the executable are left as they are.
    if (IsOlderThan(writing, executable))
      generator.WriteWith(refreshed->DeclarationsWriter, directory,
                          std::string(refreshed->Declarations));
  } catch (const std::exception& error) {
    // The reason is left in the response before the same exception goes on to the caller, so a
    // failed refresh is not passed over in silence.
    response.ErrorMessage = "Proxy refresh of " + writing + " failed: " + error.what();
    throw;
  }
}

bool IsSameMachineClient(const hosting::TWebRequest* request) {
  // Without a request there is no address to check, and the answer is the restrictive one.
  if (!request)
    return false;
  for (const std::string_view local : LocalAddresses)
    if (request->RemoteAddr() == local)
      return true;
  return false;
}

} // namespace web

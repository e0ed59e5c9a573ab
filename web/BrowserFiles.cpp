/*
 * Writes the browser files generated from a web module's server metadata, for a program started
 * with the option that asks for it. The option handler finds the directory among the arguments, a
 * module instance is created just for this work, and its proxy generator writes each entry of one
 * fixed list. Failures travel up as exceptions, gaining the file's name on the way, and become a
 * message and an exit status at the outermost step. The list is the single place that ties a
 * relative path to its way of writing.
 */
#include "web/BrowserFiles.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "proxy/JavaScriptModuleProxyWriter.h"
#include "proxy/OpenAPIProxyWriter.h"
#include "web/WebModule.h"

namespace web {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view OptionName = "--write-proxy";

// Takes the first matching component in the module's order. The module keeps ownership, so the
// reference is good only while the module lives.
proxy::TDSProxyGenerator& GeneratorOf(const TDataModule& module) {
  for (size_t i = 0; i < module.ComponentCount(); ++i)
    if (auto* generator = dynamic_cast<proxy::TDSProxyGenerator*>(&module.Component(i)))
      return *generator;
  throw std::runtime_error("the web module has no proxy generator");
}

// Same steps as the refresh of a stale file at request time.
void WriteJavaScriptProxy(proxy::TDSProxyGenerator& generator, const std::string& directory,
                          const std::string& fileName) {
  // Write takes no arguments, so the directory and the file name must both be set before it.
  generator.SetTargetDirectory(directory);
  generator.SetTargetUnitName(fileName);
  generator.Write();
}

// The generator's settings with another writer, as the refresh of that file does it.
auto WriterNamed(const char* writer) {
  // The lambda keeps the pointer and not the text, so writer must point to text that lives as long
  // as the static list.
  return [writer](proxy::TDSProxyGenerator& generator, const std::string& directory,
                  const std::string& fileName) {
    generator.WriteWith(writer, directory, fileName);
  };
}

} // namespace

const std::vector<TGeneratedFile>& GeneratedFiles() {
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
    // With "out", the entry "js/serverfunctions.js" creates "out/js" and is written with the
    // directory "out/js/" and the name "serverfunctions.js".
    const fs::path target = fs::path(outputDirectory) / file.RelativePath;
    try {
      fs::create_directories(target.parent_path());
      file.Write(generator, target.parent_path().string() + "/", target.filename().string());
    } catch (const std::exception& error) {
      throw std::runtime_error("cannot write " + target.string() + ": " + error.what());
    }
  }
}

int WriteProxyFiles(const hosting::TWebModuleClass& moduleClass, const std::string& outputDirectory,
                    const std::string& programName, std::ostream& err) {
  try {
    // An empty directory would otherwise turn the list's entries into paths relative to the
    // current directory.
    if (outputDirectory.empty())
      throw std::runtime_error("the output directory is empty");
    // The instance owns the module that the pointer below only borrows, so it has to live until
    // the files are written.
    std::unique_ptr<hosting::TAbstractWebModule> instance = moduleClass();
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

std::optional<int> HandleWriteProxyOption(int argc, const char* const* argv,
                                          const hosting::TWebModuleClass& moduleClass,
                                          std::ostream& err) {
  // A program may be started with no arguments at all, not even its own name, so both cases are
  // tested before argv[0] is used.
  const std::string programName =
      argc > 0 && argv[0] ? fs::path(argv[0]).filename().string() : std::string("program");
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // The first occurrence decides, and the next argument is taken as the directory whatever it
    // looks like.
    if (argument == OptionName) {
      if (i + 1 == argc) {
        err << programName << ": option " << OptionName << " needs a directory" << std::endl;
        return 2;
      }
      return WriteProxyFiles(moduleClass, argv[i + 1], programName, err);
    }
    // "--write-proxy=out" gives "out". With nothing after the "=", the directory is empty and
    // WriteProxyFiles refuses it with status 1, not 2.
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

} // namespace web

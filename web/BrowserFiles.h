#pragma once
// The browser files a program generates from its own server metadata. The build writes
// them beside each program it links ("--write-proxy DIR"), so a fresh build or an install
// never starts with a stale proxy and an installed program never writes into its own
// directory. The request-time refresh still catches a file older than the executable.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hosting/WebRequestHandler.h"
#include "proxy/ProxyGenerator.h"

namespace web {

class TDataModule;

// One generated file: its place under the output directory and how it is written.
struct TGeneratedFile {
  std::string RelativePath; // "/"-separated, such as "js/serverfunctions.js"
  // Writes the file as directory + fileName; directory ends with a separator and exists.
  // generator is the module's own, the one its request-time refresh uses.
  std::function<void(proxy::TDSProxyGenerator& generator, const std::string& directory,
                     const std::string& fileName)>
      Write;
};

// Every file the build writes beside a program, in writing order.
const std::vector<TGeneratedFile>& GeneratedFiles();

// Writes every generated file under outputDirectory, creating the directories it needs,
// through the first proxy generator among module's components. Raises on any failure,
// with a message naming the file; files written before it stay.
void WriteGeneratedFiles(const TDataModule& module, const std::string& outputDirectory);

// The option's whole work for a program's main: creates one instance of moduleClass, writes
// the files and returns 0, or writes "programName: message" to err and returns 1. Starts
// no server and needs no display.
int WriteProxyFiles(const hosting::TWebModuleClass& moduleClass, const std::string& outputDirectory,
                    const std::string& programName, std::ostream& err);

// For a program without its own option parser: when the arguments hold "--write-proxy DIR"
// (or "--write-proxy=DIR"), does WriteProxyFiles and returns its exit status (2 after a
// message when DIR is missing); otherwise returns nothing and the program goes on.
std::optional<int> HandleWriteProxyOption(int argc, const char* const* argv,
                                          const hosting::TWebModuleClass& moduleClass,
                                          std::ostream& err);

// The line a program's --help shows for the option.
std::string WriteProxyUsageLine();

// For a module's default action: answers GET and HEAD of "/openapi.json" (any letter case)
// with the OpenAPI description of generator's classes as they are now, and returns true;
// returns false for any other request. With cache, the description is written once into
// it, in the reply's charset, and later answers send those bytes as they are: for a module
// whose classes cannot change while it exists.
bool AnswerOpenAPIDescription(const proxy::TDSProxyGenerator& generator,
                              const hosting::TWebRequest& request, hosting::TWebResponse& response,
                              std::shared_ptr<const std::string>* cache = nullptr);

// For a module's default action, in a program that offers it: answers GET and HEAD of
// "/docs" and "/docs/" (any letter case) with the documentation page of "/openapi.json",
// titled with generator's program title, and returns true; returns false for any other
// request. The page loads its script and style sheet from docs/ beside the program (the
// build and the package put them there); without them it answers 404 naming the file.
bool AnswerDocsPage(const proxy::TDSProxyGenerator& generator, const hosting::TWebRequest& request,
                    hosting::TWebResponse& response);

// For the static file dispatcher's BeforeDispatch: rewrites fileName through generator when
// it is a generated browser script older than the executable (and its declarations file
// beside it when that is stale too). Refreshes never overlap; a failure names the file in
// response's error message and is raised.
void RefreshStaleBrowserFile(proxy::TDSProxyGenerator& generator, const std::string& fileName,
                             hosting::TWebResponse& response);

// For a module that shows clients fewer classes than the files beside it describe: when
// fileName is a generated browser script, answers with it made from generator's classes
// now and returns true; returns false for any other file. With cache (one entry per file
// name), each script is made once and later answers reuse it: for a module whose classes
// cannot change while it exists.
bool AnswerGeneratedBrowserFile(const proxy::TDSProxyGenerator& generator,
                                const std::string& fileName, hosting::TWebResponse& response,
                                std::map<std::string, std::string>* cache = nullptr);

// True when the request comes from this machine's loopback, compared as exact text; false
// without a request.
bool IsSameMachineClient(const hosting::TWebRequest* request);

} // namespace web

#pragma once
// TWebFileDispatcher: serves files below a root directory for GET and HEAD, by an
// extension map and include/exclude directory masks; declines everything else so
// dispatch goes on.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/Component.h"
#include "hosting/HttpTypes.h"
#include "web/Mask.h"
#include "web/WebDispatch.h"

namespace web {

enum class TDirectoryAction { dirInclude, dirExclude };

struct TWebFileExtensionItem {
  std::string MimeType;
  std::string Extensions; // without dots, separated by ";"
};

struct TWebDirectoryItem {
  TDirectoryAction DirectoryAction = TDirectoryAction::dirInclude;
  std::string DirectoryMask; // "\" separated; a "\" is put in front when missing
};

class TWebFileDispatcher : public hosting::TComponent, public IWebDispatch {
public:
  struct TSettings {
    std::string Name;
    std::string RootDirectory = "."; // relative: to the executable's directory
    std::vector<TWebFileExtensionItem> WebFileExtensions;
    std::vector<TWebDirectoryItem> WebDirectories;
  };

  using TDispatchFileEvent = std::function<void(
      TWebFileDispatcher& sender, const std::string& fileName, hosting::TWebRequest& request,
      hosting::TWebResponse& response, bool& handled)>;

  explicit TWebFileDispatcher(TSettings settings);

  const TSettings& Settings() const { return FSettings; }

  // Runs before a file is served, on the request's thread and without a lock: a
  // hook that rewrites the file it is given keeps its rewrites apart itself and
  // replaces the file whole, so the open that follows finds the old or the new
  // text. Setting handled means the hook answered and nothing is served.
  TDispatchFileEvent BeforeDispatch;
  TDispatchFileEvent AfterDispatch;

  bool DispatchEnabled() const override { return true; }
  hosting::TMethodType DispatchMethodType() const override { return hosting::TMethodType::mtAny; }
  const TMask& DispatchMask() const override { return FMask; }
  // Declines (false) what it does not serve; otherwise answers with the file, 304
  // or 404. Requests for files are served side by side.
  bool DispatchRequest(TCustomWebDispatcher& sender, hosting::TWebRequest& request,
                       hosting::TWebResponse& response) override;

  // Lower-case extension with its dot to lower-case MIME type; built on first use.
  // Raises "Duplicate mime types for extension: %s".
  const std::map<std::string, std::string>& ExtensionMap();

  // The full file name a path would be served from, or nothing when the path is
  // declined (extension, "..", directory rules, outside the root).
  std::optional<std::string> FileNameFor(std::string_view pathInfo);

  // The root directory as an absolute name without a trailing separator.
  const std::string& RootPath() const { return FRootPath; }

private:
  void ServeFile(const std::string& fileName, const std::string& extension,
                 hosting::TWebRequest& request, hosting::TWebResponse& response);
  bool DirectoryAccepted(const std::string& directory);

  TSettings FSettings;
  TMask FMask;
  std::string FRootPath; // the settings do not change, so it is worked out once
  std::optional<std::map<std::string, std::string>> FExtensionMap;
  std::optional<std::vector<std::pair<TDirectoryAction, TMask>>> FDirectoryMasks;
};

} // namespace web

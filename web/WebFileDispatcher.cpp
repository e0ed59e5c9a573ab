/*
 * Maps request paths to files below a root directory and answers GET and HEAD for them.
 * FileNameFor checks the extension, resolves the path and applies the directory rules; a path it
 * refuses is declined, so DispatchRequest returns false. Otherwise the before hook may answer, or
 * ServeFile does, with the file, 304 or 404. Small text files go through the shared memory cache,
 * checked by a fresh stat each time. The extension map and directory masks are built from the
 * settings on first use and then kept.
 */
#include "web/WebFileDispatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "hosting/Platform.h"
#include "hosting/Stream.h"
#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"
#include "web/SmallFileCache.h"
#include "web/WebModule.h"

namespace web {

namespace {

constexpr std::string_view DefaultMimeType = "application/octet-stream";
constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
// A file of exactly 65536 bytes still counts as small, both for the cache lookup and for reading
// it whole.
constexpr uint64_t SmallTextFile = 64 * 1024;

std::string LowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return result;
}

std::string_view Trim(std::string_view text) {
  // Blanks are the codes 1 to 32, so a NUL is kept, and so are the bytes of non-ASCII characters.
  const auto isBlank = [](char c) { return c >= 1 && c <= 32; };
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// Splits at "/" and "\", dropping empty and "." segments and applying "..";
// nothing when a ".." would climb above the start.
// The segments are views of path.
std::optional<std::vector<std::string_view>> ResolveSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  segments.reserve(8);
  size_t start = 0;
  // The last pass may start at the very end of the path, where the segment is empty and is
  // skipped. For "/a/./b/../c.txt" the list grows to a, b, loses b at the "..", and ends as a,
  // c.txt.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".")
      continue;
    if (segment == "..") {
      if (segments.empty())
        return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  return segments;
}

// What the 404 and 304 decisions need, filled from the open stream, a cache stamp or StatFile.
struct TFileInfo {
  bool IsFile = false;
  int64_t Seconds = 0;
  long Nanoseconds = 0;
};

// Nothing when stat fails. A directory gives a value with IsFile false, which ServeFile answers
// with 404 as well.
std::optional<TFileInfo> StatFile(const std::string& name) {
  struct stat info;
  if (::stat(name.c_str(), &info) != 0)
    return std::nullopt;
  return TFileInfo{S_ISREG(info.st_mode), static_cast<int64_t>(info.st_mtim.tv_sec),
                   info.st_mtim.tv_nsec};
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return LowerAscii(text).find(LowerAscii(part)) != std::string::npos;
}

} // namespace

TWebFileDispatcher::TWebFileDispatcher(TSettings settings)
    : TComponent(settings.Name), FSettings(std::move(settings)), FMask("/*") {
  std::string root(Trim(FSettings.RootDirectory));
  std::replace(root.begin(), root.end(), '\\', '/');
  // A relative "www" becomes "www" below the executable's directory. The default "." names that
  // directory itself, because the loop below drops "." segments.
  if (root.empty() || root.front() != '/')
    root = hosting::ExecutableDirectory() + "/" + root;
  // A lexical form, so "inside the root" can be judged by prefix.
  for (const std::string_view segment :
       ResolveSegments(root).value_or(std::vector<std::string_view>{})) {
    FRootPath += '/';
    FRootPath += segment;
  }
  // A root of "/" has no segments, so its one separator is put back here. FileNameFor treats this
  // root specially.
  if (FRootPath.empty())
    FRootPath.push_back('/');
}

const std::map<std::string, std::string>& TWebFileDispatcher::ExtensionMap() {
  if (FExtensionMap)
    return *FExtensionMap;
  std::map<std::string, std::string> map;
  for (const TWebFileExtensionItem& item : FSettings.WebFileExtensions) {
    // Both sides are lowered here, and lookups lower the extension they ask for, so ASCII case
    // does not matter. "css; HTM" gives the keys ".css" and ".htm".
    const std::string mimeType = LowerAscii(item.MimeType);
    const std::string extensions = LowerAscii(item.Extensions);
    size_t start = 0;
    while (start <= extensions.size()) {
      size_t end = extensions.find(';', start);
      if (end == std::string::npos)
        end = extensions.size();
      std::string piece = extensions.substr(start, end - start);
      start = end + 1;
      piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
      if (piece.empty())
        continue; // "css;" must not make a file name ending in "." servable
      const std::string extension = "." + piece;
      // Listing an extension twice is accepted as long as both items name the same MIME type.
      const auto found = map.find(extension);
      if (found == map.end())
        map.emplace(extension, mimeType);
      else if (found->second != mimeType)
        throw hosting::EWebError("Duplicate mime types for extension: " + extension);
    }
  }
  // Stored only once complete: if a conflict raises above, nothing is kept and the next call
  // builds, and raises, again.
  FExtensionMap = std::move(map);
  return *FExtensionMap;
}

bool TWebFileDispatcher::DirectoryAccepted(const std::string& directory) {
  if (!FDirectoryMasks) {
    std::vector<std::pair<TDirectoryAction, TMask>> masks;
    for (const TWebDirectoryItem& rule : FSettings.WebDirectories) {
      std::string mask(Trim(rule.DirectoryMask));
      if (mask.empty())
        continue;
      // Directories are passed in with a leading "\", so a mask without one could not match from
      // the start.
      if (mask.front() != '\\')
        mask.insert(mask.begin(), '\\');
      masks.emplace_back(rule.DirectoryAction, TMask(mask));
    }
    FDirectoryMasks = std::move(masks);
  }
  // The last matching rule wins: an include followed by an exclude that also matches refuses the
  // directory. A directory no rule matches is refused, so an empty rule list serves nothing.
  bool accepted = false;
  for (const auto& [action, mask] : *FDirectoryMasks)
    if (mask.Matches(directory))
      accepted = action == TDirectoryAction::dirInclude;
  return accepted;
}

std::optional<std::string> TWebFileDispatcher::FileNameFor(std::string_view pathInfo) {
  // A NUL would cut the name short at the file system, past the extension check.
  if (pathInfo.find('\0') != std::string_view::npos)
    return std::nullopt;

  // The extension is read from the last segment before "." and ".." are resolved. A path ending in
  // a separator, "/." or "/.." is declined here, as its last segment has no dot or yields just
  // ".", which is never a key of the map. The segment checked is therefore also the last one after
  // resolving.
  const size_t lastSeparator = pathInfo.find_last_of("/\\");
  const std::string_view lastSegment =
      lastSeparator == std::string_view::npos ? pathInfo : pathInfo.substr(lastSeparator + 1);
  const size_t dot = lastSegment.rfind('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  if (!ExtensionMap().count(LowerAscii(lastSegment.substr(dot))))
    return std::nullopt;

  const auto segments = ResolveSegments(pathInfo);
  if (!segments || segments->empty())
    return std::nullopt;
  // The directory takes the form the masks expect, with a "\" at both ends: "/a/b/x.css" gives
  // "\a\b\" and "/x.css" gives "\".
  std::string directory = "\\";
  for (size_t i = 0; i + 1 < segments->size(); ++i) {
    directory += (*segments)[i];
    directory += '\\';
  }
  if (!DirectoryAccepted(directory))
    return std::nullopt;

  const std::string& root = FRootPath;
  // Root "/srv/www" and path "/a/x.css" give "/srv/www/a/x.css". Root "/" starts from an empty
  // name, or the result would begin with two slashes.
  std::string fullName = root == "/" ? "" : root;
  for (const std::string_view segment : *segments) {
    fullName += '/';
    fullName += segment;
  }
  if (fullName.compare(0, root.size(), root) != 0 || fullName.size() <= root.size())
    return std::nullopt;
  return fullName;
}

bool TWebFileDispatcher::DispatchRequest(TCustomWebDispatcher&, hosting::TWebRequest& request,
                                         hosting::TWebResponse& response) {
  const hosting::TMethodType methodType = request.MethodType();
  if (methodType != hosting::TMethodType::mtGet && methodType != hosting::TMethodType::mtHead)
    return false;
  const std::optional<std::string> fileName = FileNameFor(request.InternalPathInfo());
  if (!fileName)
    return false;
  // A dot is sure to be found, since FileNameFor returns only names whose last segment has one.
  const size_t dot = fileName->rfind('.');
  const std::string extension = LowerAscii(fileName->substr(dot));

  bool handled = false;
  if (BeforeDispatch)
    BeforeDispatch(*this, *fileName, request, response, handled);
  if (!handled) {
    ServeFile(*fileName, extension, request, response);
    handled = true;
  }
  // From here the result is true, whether the hook or ServeFile answered and even for a 404. The
  // after hook is skipped once the response has been sent, and what it puts in its own handled
  // flag is ignored.
  if (handled && !response.Sent() && AfterDispatch) {
    bool afterHandled = false;
    AfterDispatch(*this, *fileName, request, response, afterHandled);
  }
  return handled;
}

void TWebFileDispatcher::ServeFile(const std::string& fileName, const std::string& extension,
                                   hosting::TWebRequest& request, hosting::TWebResponse& response) {
  const auto found = ExtensionMap().find(extension);
  std::string contentType =
      found != ExtensionMap().end() ? found->second : std::string(DefaultMimeType);
  const bool text = StartsWithIgnoringCase(contentType, "text/");
  const bool get = request.MethodType() == hosting::TMethodType::mtGet;
  // The header carries whole seconds while file times have fractions, so a difference below one
  // second counts as equal. A file time of 100.4 against a header of 100 gives 304; 101.0 against
  // 100 does not. A header a second or more later than the file also gets the full answer.
  const auto notModified = [&request](const TFileInfo& info) {
    const hosting::TDateTime ifModifiedSince = request.IfModifiedSince();
    if (ifModifiedSince == hosting::NoDate)
      return false;
    const double fileTime = static_cast<double>(info.Seconds) + info.Nanoseconds / 1e9;
    return std::fabs(fileTime - static_cast<double>(ifModifiedSince)) < 1.0;
  };
  // Changes contentType in place, so it must run before SetContentType. A type that already names
  // a charset is left alone.
  const auto withCharset = [&contentType](bool bom) {
    if (bom && !ContainsIgnoringCase(contentType, "charset"))
      contentType += "; charset=utf-8";
  };

  // A small text file served before and unchanged since is answered from memory.
  std::optional<TFileStamp> stamp;
  // HEAD is left out because it sends no body. On a miss the stamp stays set and is used for the
  // Put further down.
  if (text && get) {
    struct stat status;
    if (::stat(fileName.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) <= SmallTextFile) {
      stamp = TFileStamp::Of(status);
      if (const auto hit = SmallFileCache().Find(fileName, *stamp)) {
        const TFileInfo info{true, stamp->ModifiedSeconds, stamp->ModifiedNanoseconds};
        if (notModified(info)) {
          response.SetStatusCode(hosting::status::NotModified);
          return;
        }
        withCharset(hit->Bom);
        // The cached body has no byte-order mark, so this length can be three less than the file's
        // size.
        response.SetContentLength(static_cast<int64_t>(hit->Body.size()));
        response.SetContentStream(std::make_unique<hosting::TStringStream>(hit->Body));
        response.LastModified = info.Seconds;
        response.SetContentType(contentType);
        return;
      }
    }
  }

  std::unique_ptr<hosting::TFileStream> stream;
  std::optional<TFileInfo> info;
  // No stream and no exception leaves info empty, which means 404. After an exception, StatFile
  // tells a missing file, also 404, from one that exists but did not open, which can still be
  // answered with 304.
  try {
    stream = hosting::TFileStream::OpenRegular(fileName);
    if (stream)
      info = TFileInfo{true, stream->ModifiedSeconds(), stream->ModifiedNanoseconds()};
  } catch (const hosting::EWebError&) {
    // Not readable: answered below as when the file is looked at first.
    info = StatFile(fileName);
  }
  if (!info || !info->IsFile) {
    response.SetStatusCode(hosting::status::NotFound);
    return;
  }
  if (notModified(*info)) {
    response.SetStatusCode(hosting::status::NotModified);
    return;
  }

  // Reached without a stream only when the first open raised. This second try is outside the try
  // block, so an exception from it goes to the caller.
  if (!stream)
    stream = std::make_unique<hosting::TFileStream>(fileName);
  std::unique_ptr<hosting::TStream> content;
  if (text) {
    // A small text file is read whole: its first bytes tell its encoding, and the
    // answer then leaves in one write.
    const bool whole = get && stream->Size() <= SmallTextFile;
    // For HEAD or a larger file only three bytes are read, enough to recognize the mark.
    std::string start(whole ? stream->Size() : Utf8Bom.size(), '\0');
    size_t count = 0;
    // One Read may return fewer bytes than asked for, so it is repeated until the buffer is full
    // or the file ends.
    while (count < start.size()) {
      const size_t read = stream->Read(start.data() + count, start.size() - count);
      if (read == 0)
        break;
      count += read;
    }
    start.resize(count);
    const bool bom = start.starts_with(Utf8Bom);
    withCharset(bom);
    // If the file ended early, the stream is sent instead of the partial buffer. The mark is cut
    // off, since the charset in the content type now tells the encoding.
    if (whole && count == stream->Size()) {
      start.erase(0, bom ? Utf8Bom.size() : 0);
      // Kept under the stamp seen before the read: a change since then changed the
      // stamp too, so the next request reads the file again.
      if (stamp && static_cast<uint64_t>(stamp->Size) == count)
        SmallFileCache().Put(fileName, std::make_shared<const TSmallFileCache::TEntry>(
                                           TSmallFileCache::TEntry{*stamp, start, bom}));
      content = std::make_unique<hosting::TStringStream>(std::move(start));
    } else {
      stream->SetStartOffset(bom ? Utf8Bom.size() : 0);
    }
  }
  if (!content)
    content = std::move(stream);

  // The size must be taken before content is moved away. HEAD gets the length and the other
  // headers but no stream.
  response.SetContentLength(static_cast<int64_t>(content->Size()));
  if (get)
    response.SetContentStream(std::move(content));
  response.LastModified = info->Seconds;
  response.SetContentType(contentType);
}

} // namespace web

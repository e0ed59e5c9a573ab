#pragma once
// Helpers for the web tests: requests built without a socket, and a scratch
// directory that stands in for the executable's directory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hosting/HttpRequest.h"
#include "hosting/Platform.h"
#include "hosting/WebRequest.h"
#include "hosting/WebResponse.h"

namespace webtest {

struct TRequestDesc {
  TRequestDesc(std::string method = "GET", std::string path = "/",
               std::string remoteAddr = "127.0.0.1", std::string hostHeader = "localhost:8080")
      : Method(std::move(method)), Path(std::move(path)), RemoteAddr(std::move(remoteAddr)),
        HostHeader(std::move(hostHeader)) {}
  std::string Method;
  std::string Path;
  std::string RemoteAddr;
  std::string HostHeader;
  std::string Query;
  std::vector<std::pair<std::string, std::string>> ExtraHeaders;
};

inline hosting::THttpRequest MakeHttpRequest(const TRequestDesc& desc) {
  hosting::THttpRequest request;
  request.Method = desc.Method;
  request.Target = desc.Query.empty() ? desc.Path : desc.Path + "?" + desc.Query;
  request.Version = "HTTP/1.1";
  request.Headers.emplace_back("Host", desc.HostHeader);
  for (const auto& header : desc.ExtraHeaders)
    request.Headers.push_back(header);
  request.Query = desc.Query;
  request.RawPath = desc.Path;
  request.Path = desc.Path;
  request.HostText = desc.HostHeader;
  request.RemoteAddr = desc.RemoteAddr;
  request.RemotePort = 50000;
  request.LocalPort = 8080;
  return request;
}

// One request and its response, the response unsent and writing nowhere.
struct TExchange {
  explicit TExchange(const TRequestDesc& desc)
      : Request(MakeHttpRequest(desc)), Response(Request, nullptr) {}
  hosting::TWebRequest Request;
  hosting::TWebResponse Response;
};

// The body a response carries: its content, or what its stream holds.
inline std::string BodyOf(hosting::TWebResponse& response) {
  hosting::TStream* stream = response.ContentStream();
  if (!stream)
    return response.Content();
  std::string body;
  char buffer[4096];
  stream->Rewind();
  while (const size_t n = stream->Read(buffer, sizeof buffer))
    body.append(buffer, n);
  stream->Rewind();
  return body;
}

// A scratch directory that the program takes for its executable's directory while
// the object lives.
class TScratchDirectory {
public:
  TScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "restdesk-web-XXXXXX").string();
    FPath = ::mkdtemp(pattern.data());
    hosting::SetExecutablePathForTesting(FPath + "/restdesk");
  }
  ~TScratchDirectory() {
    hosting::SetExecutablePathForTesting("");
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TScratchDirectory(const TScratchDirectory&) = delete;
  TScratchDirectory& operator=(const TScratchDirectory&) = delete;

  const std::string& Path() const { return FPath; }

  // Writes bytes to a file below the directory ("/" separated), creating folders.
  std::string Write(const std::string& relativeName, const std::string& bytes) const {
    const std::filesystem::path full = std::filesystem::path(FPath) / relativeName;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << bytes;
    return full.string();
  }

private:
  std::string FPath;
};

} // namespace webtest

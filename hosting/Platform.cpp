#include "hosting/Platform.h"

#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace hosting {

namespace {

std::mutex PathLock;
std::string PathOverride;

} // namespace

std::string ExecutablePath() {
  {
    std::lock_guard lock(PathLock);
    if (!PathOverride.empty())
      return PathOverride;
  }
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return path;
}

std::string ExecutableDirectory() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

void SetExecutablePathForTesting(const std::string& path) {
  std::lock_guard lock(PathLock);
  PathOverride = path;
}

bool RaiseOpenFilesLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  if (limit.rlim_cur == limit.rlim_max)
    return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace hosting

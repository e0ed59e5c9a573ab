/*
 * Finds the running executable and its directory, and raises the process's open-file limit. The
 * real path is read on first need and then kept; an override, once set, is looked at before it.
 */
#include "hosting/Platform.h"

#include <atomic>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace hosting {

namespace {

// Guards PathOverride. The atomic flag lets calls skip this lock as long as no override has been
// set.
std::mutex PathLock;
std::string PathOverride;
std::atomic<bool> Overridden{false};

std::string ReadExecutablePath() {
  std::string path(4096, '\0');
  // readlink writes no terminating null, so the string is cut to the returned count. A failure
  // leaves it empty, and ExecutableDirectory then answers ".".
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return path;
}

} // namespace

std::string ExecutablePath() {
  if (Overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(PathLock);
    if (!PathOverride.empty())
      return PathOverride;
  }
  // Read once: static files and templates ask for it on every request, and the
  // link would name a replaced executable "... (deleted)" anyway.
  static const std::string path = ReadExecutablePath();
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
  Overridden.store(true, std::memory_order_release);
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

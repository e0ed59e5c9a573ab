#pragma once
// Helpers of the reliability tests: a program directory with a file outside it,
// raw clients with a chosen source address, and waiting with a bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "hosting/Platform.h"

namespace reliability {

// A scratch tree "<root>/app" that the program takes for its executable's directory,
// with room beside it for files that must stay out of reach.
class TProgramDirectory {
public:
  TProgramDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "restdesk-reliability-XXXXXX").string();
    FRoot = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(App());
    hosting::SetExecutablePathForTesting(App() + "/restdesk");
  }
  ~TProgramDirectory() {
    hosting::SetExecutablePathForTesting("");
    std::error_code ignored;
    std::filesystem::permissions(App(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(FRoot, ignored);
  }
  TProgramDirectory(const TProgramDirectory&) = delete;
  TProgramDirectory& operator=(const TProgramDirectory&) = delete;

  std::string Root() const { return FRoot; }
  std::string App() const { return FRoot + "/app"; }

  // Writes a file below the root ("/" separated), creating folders; returns its name.
  std::string Write(const std::string& relativeName, const std::string& bytes) const {
    const std::filesystem::path full = std::filesystem::path(FRoot) / relativeName;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << bytes;
    return full.string();
  }

private:
  std::string FRoot;
};

// Polls until done() holds or the time is up; returns done().
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Threads of this process now.
inline size_t ThreadsInProcess() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// The soft open-files limit in force.
inline rlim_t OpenFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A connected IPv4 socket from sourceAddress to the loopback port, or -1.
inline int ConnectFrom(const char* sourceAddress, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceAddress, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace reliability

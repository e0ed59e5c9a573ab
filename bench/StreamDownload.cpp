// A file sent by a stream result: a 100 MB file (--megabytes N) downloaded over a loopback
// socket from a method returning TStream::FromFile, server and client in this process.
// Prints the time and how far the process's peak resident memory rose: sending from disk
// must leave it flat, where a reply built in memory would add the file's size.
//
//   bench_stream_download [--megabytes N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hosting/HTTPWebBridge.h"
#include "hosting/WebRequestHandler.h"
#include "support/ServiceMethods.h"

namespace {

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The reply's byte count, read and dropped in 64 KiB pieces as a client would save it.
uint64_t Download(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t received = 0;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    static char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      received += static_cast<uint64_t>(got);
  }
  ::close(fd);
  return received;
}

std::string PathSegment(const std::string& text) {
  std::string segment;
  for (char c : text)
    segment += c == '/' ? std::string("%2F") : std::string(1, c);
  return segment;
}

} // namespace

int main(int argc, char** argv) {
  long megabytes = 100;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--megabytes")
      megabytes = std::strtol(argv[i + 1], nullptr, 10);
  if (megabytes <= 0) {
    std::fprintf(stderr, "usage: bench_stream_download [--megabytes N]\n");
    return 2;
  }
  const auto path = std::filesystem::temp_directory_path() /
                    ("restdesk-bench-download-" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (long i = 0; i < megabytes; ++i)
      out << block;
  }
  const uint64_t size = static_cast<uint64_t>(megabytes) << 20;

  hosting::WebRequestHandler()->SetWebModuleClass(
      hosting::WebModuleClassOf<servicetest::TServiceModule<false>>());
  hosting::THTTPWebBridge server;
  server.Bindings().push_back({hosting::TIPVersion::IPv4, "127.0.0.1", 0});
  server.SetActive(true);
  const uint16_t port = server.ListeningPorts().front();
  Download(port, "/ds/rest/TServiceMethods/Title/1"); // the pool's first module, made once

  std::printf("%-28s %10s %12s %16s\n", "reply", "MB", "seconds", "peak RSS rise MB");
  const long start = PeakResidentKiB();
  const auto began = std::chrono::steady_clock::now();
  const uint64_t got =
      Download(port, "/ds/rest/TServiceMethods/File/" + PathSegment(path.string()));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%-28s %10.1f %12.3f %16.1f\n", "TStream::FromFile", got / 1048576.0, seconds,
              (PeakResidentKiB() - start) / 1024.0);
  std::filesystem::remove(path);
  server.SetActive(false);
  hosting::WebRequestHandler()->ReleaseCachedModules();
  if (got < size) {
    std::fprintf(stderr, "received %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(size));
    return 1;
  }
  return 0;
}

// A flood of session-less calls at full speed against clients that keep their sessions:
// flood threads make sessions as fast as the manager takes them while, every interval,
// each kept client uses its session. Reports the flood's rate, the cost of a new session
// at the bound (which ends another one each time), the live count's peak, and how many
// kept sessions were lost, which must be none.
//
//   bench_session_flood [--max-sessions M] [--kept K] [--threads T] [--seconds S]
//                       [--interval-ms I]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "server/SessionManager.h"

namespace {

struct TOptions {
  size_t MaxSessions = 20000;
  size_t Kept = 200;
  int Threads = 4;
  int Seconds = 5;
  int IntervalMs = 500;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  const auto usage = [argv] {
    std::fprintf(stderr,
                 "usage: %s [--max-sessions M] [--kept K] [--threads T] [--seconds S] "
                 "[--interval-ms I]\n",
                 argv[0]);
    std::exit(2);
  };
  if (argc % 2 == 0)
    usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0)
      usage();
    if (std::strcmp(argv[i], "--max-sessions") == 0)
      options.MaxSessions = static_cast<size_t>(value);
    else if (std::strcmp(argv[i], "--kept") == 0)
      options.Kept = static_cast<size_t>(value);
    else if (std::strcmp(argv[i], "--threads") == 0)
      options.Threads = static_cast<int>(value);
    else if (std::strcmp(argv[i], "--seconds") == 0)
      options.Seconds = static_cast<int>(value);
    else if (std::strcmp(argv[i], "--interval-ms") == 0)
      options.IntervalMs = static_cast<int>(value);
    else
      usage();
  }
  return options;
}

} // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  server::TDSSessionManager manager({.MaxSessions = options.MaxSessions});
  const auto newSession = [&manager] {
    auto session = manager.CreateSessionOf<server::TDSRESTSession>("");
    session->SetDuration(1200000);
    return session;
  };
  // The kept clients' sessions, each used once more so that it counts as in use.
  std::vector<std::shared_ptr<server::TDSSession>> kept;
  for (size_t i = 0; i < options.Kept; ++i) {
    kept.push_back(newSession());
    kept.back()->MarkActivity();
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> made{0};
  std::atomic<size_t> peak{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < options.Threads; ++t)
    flood.emplace_back([&] {
      uint64_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        newSession();
        if (++count % 1024 == 0) {
          const size_t live = manager.SessionCount();
          size_t seen = peak.load();
          while (live > seen && !peak.compare_exchange_weak(seen, live)) {
          }
        }
      }
      made += count;
    });
  size_t lost = 0;
  std::vector<bool> gone(kept.size(), false);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(options.Seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.IntervalMs));
    for (size_t i = 0; i < kept.size(); ++i)
      if (!gone[i] && !kept[i]->MarkActivity()) {
        gone[i] = true;
        ++lost;
      }
  }
  stop = true;
  for (std::thread& thread : flood)
    thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto counts = manager.Counts();
  std::printf("bound %zu, %zu kept sessions used every %d ms, %d flood threads, %.1f s\n",
              options.MaxSessions, options.Kept, options.IntervalMs, options.Threads, seconds);
  std::printf("flood: %llu sessions, %.0f per second (%.0f ns each across the threads)\n",
              static_cast<unsigned long long>(made.load()), made / seconds,
              seconds * 1e9 * options.Threads / static_cast<double>(made.load()));
  std::printf("evicted %llu, live peak %zu (bound %zu), kept sessions lost: %zu of %zu\n",
              static_cast<unsigned long long>(counts.Evicted), peak.load(), options.MaxSessions,
              lost, kept.size());
  manager.TerminateAllSessions();
  return lost == 0 ? 0 : 1;
}

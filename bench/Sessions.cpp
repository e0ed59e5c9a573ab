// Live sessions: memory per session, and what a REST call costs (CPU time of the calling
// thread, median of the rounds) with 0, 100 000 and 1 000 000 sessions in the table.
// The levels are measured one after another, so a change in the machine's speed between
// them moves "x0"; "new/in x0" divides each level's new-session cost by its in-session
// cost (which does not depend on the table's size) first, and so cancels such drift.
// Sessions are made the way clients make them: by REST calls without a session
// identifier. At the session limit (--max-sessions, default the program's) every new
// session ends the one idle the longest, and that cost is part of the figure.
//
//   bench_sessions [--sessions N] [--rounds R] [--batch B] [--max-sessions M]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "server/SessionManager.h"

namespace {

const std::string RestTarget = "/ds/rest/TServerMethods1/ReverseString/abc";

struct TOptions {
  size_t Sessions = 1000000;
  int Rounds = 15;
  int Batch = 2000;
  size_t MaxSessions = server::TDSSessionManagerSettings{}.MaxSessions;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) {
      std::fprintf(stderr, "bad value for %s\n", argv[i]);
      std::exit(2);
    }
    if (std::strcmp(argv[i], "--sessions") == 0)
      options.Sessions = static_cast<size_t>(value);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      options.Rounds = static_cast<int>(value);
    else if (std::strcmp(argv[i], "--batch") == 0)
      options.Batch = static_cast<int>(value);
    else if (std::strcmp(argv[i], "--max-sessions") == 0)
      options.MaxSessions = static_cast<size_t>(value);
    else {
      std::fprintf(stderr, "usage: %s [--sessions N] [--rounds R] [--batch B] [--max-sessions M]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--sessions N] [--rounds R] [--batch B] [--max-sessions M]\n",
                 argv[0]);
    std::exit(2);
  }
  return options;
}

// CPU time of this thread: steadier than the wall clock on a machine others load too.
double ThreadNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct TCost {
  double InSession = 0;  // ns per call naming a live session
  double NewSession = 0; // ns per call that creates a session (closed again untimed)
};

// Rounds alternate between the two kinds of call, so drift in the machine's load hits both.
// The sessions a round creates are closed again, unless the table is at its limit, where
// they take the place of the oldest ones. Their identifiers are read from the answers, at
// every level alike: a session listener would add work the program does not do, and more
// of it at the limit, where each call also ends a session.
TCost MeasureCalls(bench::TModuleHost& host, const TOptions& options,
                   const std::string& inSessionRequest, bool atLimit) {
  const std::string newSessionRequest = bench::GetRequest(RestTarget);
  std::vector<double> inSession, newSession;
  std::vector<std::string> created;
  created.reserve(options.Batch);
  for (int round = 0; round < options.Rounds; ++round) {
    double start = ThreadNanoseconds();
    for (int i = 0; i < options.Batch; ++i)
      host.Exchange(inSessionRequest);
    inSession.push_back((ThreadNanoseconds() - start) / options.Batch);

    start = ThreadNanoseconds();
    for (int i = 0; i < options.Batch; ++i)
      created.push_back(bench::SessionOf(host.Exchange(newSessionRequest)));
    newSession.push_back((ThreadNanoseconds() - start) / options.Batch);
    if (!atLimit)
      for (const std::string& id : created)
        server::TDSSessionManager::Instance().CloseSession(id);
    created.clear();
  }
  return {Median(inSession), Median(newSession)};
}

void FillTo(bench::TModuleHost& host, size_t count) {
  const std::string raw = bench::GetRequest(RestTarget);
  auto& manager = server::TDSSessionManager::Instance();
  while (manager.SessionCount() < count)
    host.Exchange(raw);
}

} // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  auto& manager = server::TDSSessionManager::Instance();
  manager.SetMaxSessions(options.MaxSessions);
  bench::TModuleHost host;

  // The client that keeps its session; the one session at level 0.
  const std::string id = bench::SessionOf(host.Exchange(bench::GetRequest(RestTarget)));
  if (id.empty()) {
    std::fprintf(stderr, "the REST call gave no session\n");
    return 1;
  }
  const std::string inSessionRequest =
      bench::GetRequest(RestTarget, "Pragma: dssession=" + id + "\r\n");
  // Warm up every allocation a call makes, so the memory figure holds sessions only.
  MeasureCalls(host, {options.Sessions, 3, options.Batch, options.MaxSessions}, inSessionRequest,
               false);

  std::vector<size_t> levels{0, 100000, 1000000};
  levels.erase(std::remove_if(levels.begin(), levels.end(),
                              [&](size_t level) { return level > options.Sessions; }),
               levels.end());
  if (levels.back() != options.Sessions)
    levels.push_back(options.Sessions);

  std::printf("%-10s %14s %14s %10s %10s %11s\n", "sessions", "in-session ns", "new-session ns",
              "in x0", "new x0", "new/in x0");
  TCost base;
  uint64_t baseResident = 0;
  size_t baseCount = 0;
  for (size_t level : levels) {
    const auto fillStart = std::chrono::steady_clock::now();
    // The client's own session comes on top.
    const bool atLimit = level + 1 >= options.MaxSessions;
    FillTo(host, atLimit ? options.MaxSessions : level + 1);
    const double fillSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count();
    if (level == 0) {
      baseResident = bench::ResidentBytes();
      baseCount = manager.SessionCount();
    }
    const TCost cost = MeasureCalls(host, options, inSessionRequest, atLimit);
    if (level == 0)
      base = cost;
    std::printf("%-10zu %14.0f %14.0f %10.3f %10.3f %11.3f", level, cost.InSession, cost.NewSession,
                cost.InSession / base.InSession, cost.NewSession / base.NewSession,
                (cost.NewSession / cost.InSession) / (base.NewSession / base.InSession));
    if (level > 0)
      std::printf("   (filled in %.1f s%s)", fillSeconds, atLimit ? "; at the limit" : "");
    std::printf("\n");
    std::fflush(stdout);
  }

  const uint64_t resident = bench::ResidentBytes();
  const size_t count = manager.SessionCount();
  std::printf("memory: %zu live sessions, RSS %.1f MiB -> %.1f MiB, %.0f bytes per session\n",
              count, baseResident / 1048576.0, resident / 1048576.0,
              static_cast<double>(resident - baseResident) /
                  static_cast<double>(count - baseCount));
  return 0;
}

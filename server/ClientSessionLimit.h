#pragma once
// How many new REST sessions one client address may open: a bucket of tokens per address
// that refills at a steady rate, so one client flooding the server with new sessions
// cannot push every other client's session out of the table.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

struct TClientSessionLimitSettings {
  // New sessions per second and address; 0: no limit.
  double PerSecond = 0;
  // How many an address may open at once after a quiet spell (at least 1).
  double Burst = 1;
  std::function<std::chrono::steady_clock::time_point()> Now = [] {
    return std::chrono::steady_clock::now();
  };
};

class TClientSessionLimit {
public:
  using TClock = std::chrono::steady_clock;
  using TSettings = TClientSessionLimitSettings;

  // The process's limit, off until Configure is called.
  static TClientSessionLimit& Instance();

  explicit TClientSessionLimit(TSettings settings = {});
  void Configure(TSettings settings);
  bool Enabled() const;

  // Takes one token of address's bucket; false when it is empty. An IPv6 address counts
  // with its /64 network, which one host usually holds whole; an empty address is never
  // limited.
  bool Admit(std::string_view address);
  // Seconds until address gets its next token (at least 1), for "Retry-After".
  int RetryAfterSeconds(std::string_view address) const;

  // The bucket key of an address: IPv4 (and IPv4-mapped IPv6) whole, IPv6 by its first
  // four groups.
  static std::string KeyOf(std::string_view address);

private:
  struct TBucket {
    double Tokens;
    TClock::time_point Updated;
  };
  void Refill(TBucket& bucket, TClock::time_point now) const;
  void DropFullLocked(TClock::time_point now);

  mutable std::mutex FLock;
  TSettings FSettings;
  // FSettings.PerSecond > 0, read without the lock: off (the default), a new session
  // costs no lock shared by every thread.
  std::atomic<bool> FOn{false};
  std::unordered_map<std::string, TBucket> FBuckets;
  std::size_t FPruneAt = 1024;
};

} // namespace server

#include "server/ClientSessionLimit.h"

#include <algorithm>
#include <cmath>

#include <arpa/inet.h>

namespace server {

TClientSessionLimit& TClientSessionLimit::Instance() {
  static TClientSessionLimit limit;
  return limit;
}

TClientSessionLimit::TClientSessionLimit(TSettings settings) {
  Configure(std::move(settings));
}

void TClientSessionLimit::Configure(TSettings settings) {
  std::lock_guard lock(FLock);
  settings.Burst = std::max(settings.Burst, 1.0);
  FSettings = std::move(settings);
  FOn = FSettings.PerSecond > 0;
  FBuckets.clear();
}

bool TClientSessionLimit::Enabled() const {
  return FOn.load(std::memory_order_relaxed);
}

std::string TClientSessionLimit::KeyOf(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
    return text;
  const bool mappedV4 = std::all_of(v6.s6_addr, v6.s6_addr + 10, [](auto b) { return b == 0; }) &&
                        v6.s6_addr[10] == 0xff && v6.s6_addr[11] == 0xff;
  if (mappedV4) {
    char v4[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  char network[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &v6, network, sizeof network);
  return std::string(network) + "/64";
}

void TClientSessionLimit::Refill(TBucket& bucket, TClock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - bucket.Updated).count();
  if (seconds > 0)
    bucket.Tokens = std::min(FSettings.Burst, bucket.Tokens + seconds * FSettings.PerSecond);
  bucket.Updated = std::max(bucket.Updated, now);
}

// A full bucket is the same as none: dropping them keeps the table as small as the set of
// addresses that opened sessions lately.
void TClientSessionLimit::DropFullLocked(TClock::time_point now) {
  for (auto it = FBuckets.begin(); it != FBuckets.end();) {
    Refill(it->second, now);
    it = it->second.Tokens >= FSettings.Burst ? FBuckets.erase(it) : std::next(it);
  }
  FPruneAt = std::max<std::size_t>(1024, FBuckets.size() * 2);
}

bool TClientSessionLimit::Admit(std::string_view address) {
  if (address.empty() || !FOn.load(std::memory_order_relaxed))
    return true;
  std::string key = KeyOf(address);
  std::lock_guard lock(FLock);
  if (FSettings.PerSecond <= 0)
    return true;
  const auto now = FSettings.Now();
  if (FBuckets.size() >= FPruneAt)
    DropFullLocked(now);
  auto [it, added] = FBuckets.try_emplace(std::move(key), TBucket{FSettings.Burst, now});
  TBucket& bucket = it->second;
  Refill(bucket, now);
  if (bucket.Tokens < 1)
    return false;
  bucket.Tokens -= 1;
  return true;
}

int TClientSessionLimit::RetryAfterSeconds(std::string_view address) const {
  std::lock_guard lock(FLock);
  if (FSettings.PerSecond <= 0)
    return 1;
  double tokens = FSettings.Burst;
  if (const auto it = FBuckets.find(KeyOf(address)); it != FBuckets.end()) {
    TBucket bucket = it->second;
    Refill(bucket, FSettings.Now());
    tokens = bucket.Tokens;
  }
  return std::max(1, static_cast<int>(std::ceil((1 - tokens) / FSettings.PerSecond)));
}

} // namespace server

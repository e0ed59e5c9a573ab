#pragma once
// The server's counters for a Prometheus scrape. Counting is off until Enable(true), so a
// server without --metrics pays one relaxed load per request; once on, each request costs
// a few relaxed additions on a shard of its own thread's choosing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hosting {

// What a request asked for, told by its path: the REST, json and cache contexts under
// /ds/, a file (a last segment with an extension), or a page (anything else).
enum class TRequestKind { Rest, Json, Cache, Page, File };
TRequestKind KindOfPath(std::string_view rawPath);

class TServerMetrics {
public:
  TServerMetrics();
  TServerMetrics(const TServerMetrics&) = delete;
  TServerMetrics& operator=(const TServerMetrics&) = delete;

  void Enable(bool on) { FEnabled.store(on, std::memory_order_relaxed); }
  bool Enabled() const { return FEnabled.load(std::memory_order_relaxed); }

  // One answered request: its kind, status, time taken and the bytes it moved.
  void CountRequest(TRequestKind kind, int status, std::chrono::nanoseconds duration,
                    uint64_t bytesIn, uint64_t bytesOut);
  // A connection answered 503 because the server could not take it.
  void CountRefusal();

  // A value read at each scrape from elsewhere (sessions, open connections): name, help
  // text, "gauge" or "counter". Thread-safe; the source must outlive the scrapes.
  void AddSource(std::string name, std::string help, std::string type,
                 std::function<double()> read);
  void RemoveSources(); // for tests and shutdown

  // Everything in the Prometheus text format (version 0.0.4).
  std::string Text() const;

  // The upper bounds of the latency buckets, in seconds.
  static const std::vector<double>& LatencyBounds();

private:
  static constexpr size_t Kinds = 5;
  static constexpr size_t Classes = 5;  // 1xx .. 5xx
  static constexpr size_t Buckets = 15; // the bounds and +Inf
  static constexpr size_t Shards = 16;
  struct alignas(64) TShard {
    std::atomic<uint64_t> Requests[Kinds][Classes] = {};
    std::atomic<uint64_t> Latency[Buckets] = {};
    std::atomic<uint64_t> LatencyNanoseconds{0};
    std::atomic<uint64_t> BytesIn{0};
    std::atomic<uint64_t> BytesOut{0};
  };
  TShard& MyShard();

  std::atomic<bool> FEnabled{false};
  std::vector<TShard> FShards;
  std::atomic<uint64_t> FRefusals{0};
  struct TSource {
    std::string Name, Help, Type;
    std::function<double()> Read;
  };
  mutable std::mutex FSourcesLock;
  std::vector<TSource> FSources;
};

// The process's metrics.
TServerMetrics& ServerMetrics();

// The number of threads of this process, from /proc; 0 when it cannot be read.
size_t ProcessThreadCount();

} // namespace hosting

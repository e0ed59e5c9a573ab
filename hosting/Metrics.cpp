/*
 * Counts answered requests by kind, status class and duration, and renders the totals as
 * Prometheus text. CountRequest adds to one of 16 shards chosen per thread, so that busy threads
 * seldom contend for the same cache line, and Text sums the shards again at each scrape. The
 * additions are relaxed and no lock joins them, so a scrape under load may see a request in one
 * series and not yet in another. Sources registered with AddSource live in a list under a mutex,
 * which Text holds while it calls them.
 */
#include "hosting/Metrics.h"

#include <charconv>
#include <cmath>
#include <fstream>

namespace hosting {

namespace {

// The context has to end at a segment border: /ds/rest and /ds/rest/x match, /ds/restore does not.
bool StartsWithContext(std::string_view path, std::string_view context) {
  if (!path.starts_with(context))
    return false;
  return path.size() == context.size() || path[context.size()] == '/';
}

std::string Number(double value) {
  // Infinities are spelled out because to_chars would write "inf", not the form the Prometheus
  // format uses.
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // The shortest text that reads back as the same number.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// A bucket's bound as people write it: 0.0001 rather than 1e-04.
std::string BoundText(double bound) {
  // Enough for short bounds such as these; fixed notation of a very large or very small double
  // would not fit.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, bound, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

// Help goes out as it stands, so it must not contain a line break, which would end the HELP line
// early.
void Head(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

} // namespace

TRequestKind KindOfPath(std::string_view rawPath) {
  if (StartsWithContext(rawPath, "/ds/rest"))
    return TRequestKind::Rest;
  if (StartsWithContext(rawPath, "/ds/json"))
    return TRequestKind::Json;
  if (StartsWithContext(rawPath, "/ds/cache"))
    return TRequestKind::Cache;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path counts as the
  // last segment.
  const std::string_view last = rawPath.substr(rawPath.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  // A dot at either end of the segment makes no extension: /app.js is a File, while /.profile and
  // /name. are Pages.
  return dot != std::string_view::npos && dot > 0 && dot + 1 < last.size() ? TRequestKind::File
                                                                           : TRequestKind::Page;
}

// The bounds must stay ascending, since CountRequest stops at the first one that fits, and their
// number must stay one below Buckets, whose last slot is +Inf.
const std::vector<double>& TServerMetrics::LatencyBounds() {
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     5};
  return bounds;
}

TServerMetrics::TServerMetrics() : FShards(Shards) {
  static_assert(Buckets == 15, "one bucket per bound and +Inf");
}

// Threads are numbered at their first count and keep their shard for life. The seventeenth gets
// number 16, so 16 % 16 puts it on shard 0 with the first; sharing costs speed but no counts, as
// the fields are atomic.
TServerMetrics::TShard& TServerMetrics::MyShard() {
  static std::atomic<size_t> nextThread{0};
  thread_local const size_t shard = nextThread.fetch_add(1, std::memory_order_relaxed) % Shards;
  return FShards[shard];
}

void TServerMetrics::CountRequest(TRequestKind kind, int status, std::chrono::nanoseconds duration,
                                  uint64_t bytesIn, uint64_t bytesOut) {
  if (!Enabled())
    return;
  TShard& shard = MyShard();
  // 404 gives 404 / 100 - 1 = 3, which Text prints as 4xx. A status outside 100 to 599 is counted
  // as 5xx, which also keeps the index inside the array.
  const size_t statusClass =
      status >= 100 && status < 600 ? static_cast<size_t>(status / 100 - 1) : Classes - 1;
  shard.Requests[static_cast<size_t>(kind)][statusClass].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(duration).count();
  const auto& bounds = LatencyBounds();
  size_t bucket = 0;
  // Bounds are inclusive, as the le label says. 0.3 s passes 0.25 and stops at 0.5; anything above
  // 5 s runs off the list and lands in the +Inf bucket.
  while (bucket < bounds.size() && seconds > bounds[bucket])
    ++bucket;
  shard.Latency[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0; cast to unsigned it would add an enormous number to the sum.
  shard.LatencyNanoseconds.fetch_add(static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0)),
                                     std::memory_order_relaxed);
  shard.BytesIn.fetch_add(bytesIn, std::memory_order_relaxed);
  shard.BytesOut.fetch_add(bytesOut, std::memory_order_relaxed);
}

void TServerMetrics::CountRefusal() {
  if (Enabled())
    FRefusals.fetch_add(1, std::memory_order_relaxed);
}

void TServerMetrics::AddSource(std::string name, std::string help, std::string type,
                               std::function<double()> read) {
  std::lock_guard lock(FSourcesLock);
  FSources.push_back({std::move(name), std::move(help), std::move(type), std::move(read)});
}

// Waits for a scrape that is calling the sources, so once this returns, what the removed ones
// refer to may be destroyed.
void TServerMetrics::RemoveSources() {
  std::lock_guard lock(FSourcesLock);
  FSources.clear();
}

std::string TServerMetrics::Text() const {
  // Indexed by the value of TRequestKind, so the order must follow the enum.
  static constexpr std::string_view kindNames[Kinds] = {"rest", "json", "cache", "page", "file"};
  uint64_t requests[Kinds][Classes] = {};
  uint64_t latency[Buckets] = {};
  uint64_t nanoseconds = 0, bytesIn = 0, bytesOut = 0;
  for (const TShard& shard : FShards) {
    for (size_t k = 0; k < Kinds; ++k)
      for (size_t c = 0; c < Classes; ++c)
        requests[k][c] += shard.Requests[k][c].load(std::memory_order_relaxed);
    for (size_t b = 0; b < Buckets; ++b)
      latency[b] += shard.Latency[b].load(std::memory_order_relaxed);
    nanoseconds += shard.LatencyNanoseconds.load(std::memory_order_relaxed);
    bytesIn += shard.BytesIn.load(std::memory_order_relaxed);
    bytesOut += shard.BytesOut.load(std::memory_order_relaxed);
  }
  std::string out;
  Head(out, "restdesk_requests_total", "Requests answered, by kind and status class.", "counter");
  for (size_t k = 0; k < Kinds; ++k)
    for (size_t c = 0; c < Classes; ++c)
      out.append("restdesk_requests_total{kind=\"")
          .append(kindNames[k])
          .append("\",code=\"")
          .append(std::to_string(c + 1))
          .append("xx\"} ")
          .append(std::to_string(requests[k][c]))
          .append("\n");
  Head(out, "restdesk_request_duration_seconds",
       "Time from a connection's start to its answer written.", "histogram");
  uint64_t cumulative = 0;
  const auto& bounds = LatencyBounds();
  // A Prometheus bucket includes all the faster ones: counts of 3, 2, 0 are written as 3, 5, 5.
  for (size_t b = 0; b < Buckets; ++b) {
    cumulative += latency[b];
    out.append("restdesk_request_duration_seconds_bucket{le=\"")
        .append(b < bounds.size() ? BoundText(bounds[b]) : "+Inf")
        .append("\"} ")
        .append(std::to_string(cumulative))
        .append("\n");
  }
  // The count is the buckets' own total, so it equals the +Inf bucket even when requests arrive
  // during the scrape.
  out.append("restdesk_request_duration_seconds_sum ")
      .append(Number(static_cast<double>(nanoseconds) / 1e9))
      .append("\nrestdesk_request_duration_seconds_count ")
      .append(std::to_string(cumulative))
      .append("\n");
  const auto counter = [&out](std::string_view name, std::string_view help, uint64_t value) {
    Head(out, name, help, "counter");
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
  };
  counter("restdesk_received_bytes_total", "Bytes of requests read, heads and bodies.", bytesIn);
  counter("restdesk_sent_bytes_total", "Bytes of answers written, heads and bodies.", bytesOut);
  counter("restdesk_refused_connections_total",
          "Connections answered 503 Service Unavailable because the server could not take them.",
          FRefusals.load(std::memory_order_relaxed));
  Head(out, "restdesk_threads", "Threads of the process.", "gauge");
  out.append("restdesk_threads ").append(std::to_string(ProcessThreadCount())).append("\n");
  // Held while the sources run, so a source must not call AddSource, RemoveSources or Text: the
  // mutex is not recursive.
  std::lock_guard lock(FSourcesLock);
  for (const TSource& source : FSources) {
    Head(out, source.Name, source.Help, source.Type);
    out.append(source.Name).append(" ").append(Number(source.Read())).append("\n");
  }
  return out;
}

TServerMetrics& ServerMetrics() {
  static TServerMetrics metrics;
  return metrics;
}

size_t ProcessThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // stoul skips the blanks between the colon and the number. If the file does not open, the loop
  // body never runs.
  while (std::getline(status, line))
    if (line.starts_with("Threads:"))
      return std::stoul(line.substr(8));
  return 0;
}

} // namespace hosting

// What the metrics endpoint shows: the meters of the entries that run (and of those that were
// removed, until their last connection has ended), the outcome of reloads, and when the program
// started. The main sequence's thread changes it; the endpoint's thread reads it per scrape.
// Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/meter.h"

namespace vantor::metrics {

struct UpstreamSeries {
  std::string upstream;  // the upstream's text as written
  std::shared_ptr<proxy::UpstreamMeter> meter;
};

struct EntrySeries {
  std::string listen;  // the entry's listen text as written
  std::shared_ptr<proxy::EntryMeter> meter;
  std::vector<UpstreamSeries> upstreams;
};

// The sums over every thread of one entry's tallies, and of its upstreams'.
struct UpstreamTotals {
  std::uint64_t connects = 0, closed = 0, failures = 0;
  std::array<std::uint64_t, proxy::kConnectBounds.size() + 1> connect_time{};
  std::uint64_t connect_ns = 0;
  bool up = true;
};
struct EntryTotals {
  std::uint64_t accepted = 0, closed = 0, refused_policy = 0, accept_pauses = 0;
  std::array<std::uint64_t, 2> bytes{};
  std::array<std::uint64_t, proxy::kDurationBounds.size() + 1> duration{};
  std::uint64_t duration_ns = 0;
};
EntryTotals sum(const proxy::EntryMeter& meter);
UpstreamTotals sum(const proxy::UpstreamMeter& meter);

class Registry {
 public:
  // `start_time`: seconds since the Unix epoch at which the program started.
  Registry(std::string version, double start_time);

  // The entries that run from now on, in the file's order. An entry or upstream that leaves the
  // list while it has connections open stays shown until they have ended.
  void set_entries(std::vector<EntrySeries> entries);
  // A reload has ended, well or not, at `when` (seconds since the Unix epoch).
  void reloaded(bool ok, double when);

  // The whole exposition text of one scrape, process series included.
  std::string render();

  // Connections open now, over every entry shown.
  std::uint64_t open_connections();

 private:
  // Drops what was removed and has no connection left. Under mu_.
  void prune();

  std::mutex mu_;
  std::string version_;
  double start_time_;
  std::vector<EntrySeries> entries_;
  std::vector<EntrySeries> removed_;
  // Per entry, how many of its upstreams it was given; those after them are ones it had before.
  std::vector<std::size_t> given_;
  std::uint64_t reload_successes_ = 0, reload_failures_ = 0;
  bool last_reload_ok_ = true;
  double last_success_;
  std::atomic<std::size_t> last_size_{0};  // of the last scrape's text
};

}  // namespace vantor::metrics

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

#include "proxy/limits/connection_gate.h"
#include "proxy/meter.h"
#include "proxy/udp/counters.h"
#include "proxy/upstreams/group.h"

namespace vantor::metrics {

struct EntrySeries {
  std::string listen;  // the entry's listen text as written
  std::shared_ptr<proxy::EntryMeter> meter;
  // Its upstreams, each shown with its address text as written; none for an entry whose
  // forwarders have no group.
  std::shared_ptr<const proxy::UpstreamGroup> upstreams;
  // A UDP entry shows the counts of its forwarders, one per resolved listen address, and no
  // series of connections.
  bool udp = false;
  std::vector<std::shared_ptr<const proxy::udp::Counters>> datagrams;
  // Its connection limit, read when scraped: its waits are shown while it has max_connections.
  std::shared_ptr<const proxy::ConnectionGate> gate = nullptr;
  // It takes PROXY headers from balancers: its series show the refusals of headers and senders.
  bool behind_balancer = false;
};

// An upstream that a reload took from its entry: member `index` of the group it was in.
struct LeavingUpstream {
  std::shared_ptr<const proxy::UpstreamGroup> group;
  std::size_t index;
};

// An entry as the registry holds it: with the upstreams it had before a reload and still shows.
struct HeldEntry {
  EntrySeries series;
  std::vector<LeavingUpstream> leaving;
};

// The sums over every thread of one entry's tallies; one upstream's counts as its group has
// them, with its connect times summed over every thread.
struct UpstreamTotals {
  proxy::UpstreamView view;
  std::array<std::uint64_t, proxy::kConnectBounds.size() + 1> connect_time{};
  std::uint64_t connect_ns = 0;
};
struct EntryTotals {
  std::uint64_t accepted = 0, closed = 0, accept_pauses = 0;
  std::array<std::uint64_t, proxy::kRefusalKinds> refused{};  // by proxy::Refusal
  std::array<std::uint64_t, 2> bytes{};
  std::array<std::uint64_t, proxy::kDurationBounds.size() + 1> duration{};
  std::uint64_t duration_ns = 0;
};
EntryTotals sum(const proxy::EntryMeter& meter);
// The sums of a UDP entry's forwarders.
struct UdpTotals {
  std::uint64_t sessions_active = 0, sessions_total = 0;
  std::array<std::uint64_t, 2> datagrams{}, bytes{};  // by proxy::udp::Direction
  std::array<std::uint64_t, proxy::udp::kDrops> dropped{};
};
UdpTotals sum(const std::vector<std::shared_ptr<const proxy::udp::Counters>>& forwarders);
// Upstream `i` of `group`.
UpstreamTotals sum(const proxy::UpstreamGroup& group, std::size_t i);

class Registry {
 public:
  // `start_time`: seconds since the Unix epoch at which the program started.
  Registry(std::string version, double start_time);

  // The entries that run from now on, in the file's order; an entry is the same one as before
  // when it has the same meter. An entry, or an upstream of a kept entry, that leaves the list
  // while it has connections open stays shown until they have ended; an upstream whose address
  // comes back to its entry before that is shown with its new counts only.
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
  std::vector<HeldEntry> entries_;
  std::vector<HeldEntry> removed_;
  std::uint64_t reload_successes_ = 0, reload_failures_ = 0;
  bool last_reload_ok_ = true;
  double last_success_;
  std::atomic<std::size_t> last_size_{0};  // of the last scrape's text
};

}  // namespace vantor::metrics

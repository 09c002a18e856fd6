/*
 * Keeps the list of entries whose counts a scrape shows, and adds up the per-thread tallies behind
 * them. set_entries matches the new list to the old one by meter pointer: kept entries gather the
 * upstreams they lost, the others move to removed_, and prune then drops what has nothing open.
 * The sum overloads take no lock, while the registry's own lists and reload results are guarded by
 * mu_. Counters are read while other threads may change them, so a total is not a snapshot of one
 * instant.
 */
#include "metrics/registry.h"

#include <algorithm>

namespace vantor::metrics {
namespace {

// In each tally, accepted is read before closed, so a connection that comes and goes between the
// two reads can make closed the larger. Capping what is subtracted gives 0 for accepted 5 and
// closed 6, where a plain difference would wrap to a huge unsigned number.
std::uint64_t open_count(const EntrySeries& e) {
  EntryTotals t = sum(*e.meter);
  return t.accepted - std::min(t.accepted, t.closed);
}

// Identity is the state object, not the address text: a group built from an earlier one can carry
// a member's state on, and then this finds it.
bool has_state(const proxy::UpstreamGroup* group, const proxy::UpstreamState* state) {
  if (group == nullptr) return false;
  for (std::size_t i = 0; i < group->size(); ++i) {
    if (group->member(i).state.get() == state) return true;
  }
  return false;
}

bool has_address(const proxy::UpstreamGroup* group, const std::string& address) {
  if (group == nullptr) return false;
  for (std::size_t i = 0; i < group->size(); ++i) {
    if (group->member(i).spec.address == address) return true;
  }
  return false;
}

const proxy::UpstreamGroup::Member& member_of(const LeavingUpstream& u) {
  return u.group->member(u.index);
}

// What `now` shows of the upstreams that `before` showed and `now`'s group no longer has:
// those with connections open, unless their address is back in the group.
std::vector<LeavingUpstream> still_leaving(const HeldEntry& before, const EntrySeries& now) {
  std::vector<LeavingUpstream> out;
  const proxy::UpstreamGroup* group = now.upstreams.get();
  // An upstream is dropped here if its counts go on in the new group or its address is shown there
  // again, since two series with the same labels would clash. The old group's members come first,
  // then those already leaving; idle ones pass too and are left to prune.
  auto keep = [&](LeavingUpstream u) {
    const auto& m = member_of(u);
    if (has_state(group, m.state.get()) || has_address(group, m.spec.address)) return;
    for (const LeavingUpstream& o : out) {
      if (member_of(o).state == m.state) return;  // a group's member kept by a later group
    }
    out.push_back(std::move(u));
  };
  if (const auto& old = before.series.upstreams) {
    for (std::size_t i = 0; i < old->size(); ++i) keep({old, i});
  }
  for (const LeavingUpstream& u : before.leaving) keep(u);
  return out;
}

}  // namespace

UdpTotals sum(const std::vector<std::shared_ptr<const proxy::udp::Counters>>& forwarders) {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  UdpTotals t;
  for (const auto& c : forwarders) {
    t.sessions_active += c->sessions_active.load(kRelaxed);
    t.sessions_total += c->sessions_total.load(kRelaxed);
    for (std::size_t d = 0; d < t.datagrams.size(); ++d) {
      t.datagrams[d] += c->datagrams[d].load(kRelaxed);
      t.bytes[d] += c->bytes[d].load(kRelaxed);
    }
    for (std::size_t r = 0; r < t.dropped.size(); ++r) t.dropped[r] += c->dropped[r].load(kRelaxed);
  }
  return t;
}

EntryTotals sum(const proxy::EntryMeter& meter) {
  EntryTotals out;
  meter.tallies.each([&](const proxy::EntryTallies& t) {
    out.accepted += t.accepted.read();
    out.closed += t.closed.read();
    out.accept_pauses += t.accept_pauses.read();
    for (std::size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] += t.bytes[i].read();
    for (std::size_t i = 0; i < out.duration.size(); ++i) {
      out.duration[i] += t.duration.buckets[i].read();
    }
    out.duration_ns += t.duration.sum_ns.read();
  });
  // Refusals are kept by the meter itself, not in the tallies, so they are read once, after the
  // loop.
  for (std::size_t r = 0; r < out.refused.size(); ++r) {
    out.refused[r] = meter.refusals.count(static_cast<proxy::Refusal>(r));
  }
  return out;
}

UpstreamTotals sum(const proxy::UpstreamGroup& group, std::size_t i) {
  UpstreamTotals out;
  out.view = group.view(i);
  group.member(i).state->connect_time.tallies.each([&](const proxy::ConnectTallies& t) {
    for (std::size_t b = 0; b < out.connect_time.size(); ++b) {
      out.connect_time[b] += t.connect_time.buckets[b].read();
    }
    out.connect_ns += t.connect_time.sum_ns.read();
  });
  return out;
}

Registry::Registry(std::string version, double start_time)
    : version_(std::move(version)), start_time_(start_time), last_success_(start_time) {}

void Registry::set_entries(std::vector<EntrySeries> entries) {
  std::lock_guard lock(mu_);
  std::vector<HeldEntry> next;
  next.reserve(entries.size());
  for (EntrySeries& e : entries) next.push_back({std::move(e), {}});
  for (HeldEntry& old : entries_) {
    auto kept = std::find_if(next.begin(), next.end(), [&](const HeldEntry& e) {
      return e.series.meter == old.series.meter;
    });
    if (kept == next.end()) {
      removed_.push_back(std::move(old));
      continue;
    }
    // A changed entry keeps its own counts, and those of the upstreams it keeps (their state
    // goes on in its new group); one it no longer has stays with it while connections to it
    // are open.
    kept->leaving = still_leaving(old, kept->series);
  }
  // still_leaving copied the shared pointers to the old groups, so those groups outlive the list
  // that is replaced here.
  entries_ = std::move(next);
  prune();
}

void Registry::reloaded(bool ok, double when) {
  std::lock_guard lock(mu_);
  (ok ? reload_successes_ : reload_failures_) += 1;
  last_reload_ok_ = ok;
  if (ok) last_success_ = when;
}

std::uint64_t Registry::open_connections() {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const HeldEntry& e : entries_) n += open_count(e.series);
  for (const HeldEntry& e : removed_) n += open_count(e.series);
  return n;
}

void Registry::prune() {
  std::erase_if(removed_, [](const HeldEntry& e) { return open_count(e.series) == 0; });
  for (HeldEntry& e : entries_) {
    // Live counts connects under way too: an upstream leaves once nothing of it is left.
    std::erase_if(e.leaving, [](const LeavingUpstream& u) {
      // A count read a moment late only puts off the drop until a later prune.
      return member_of(u).state->live.load(std::memory_order_relaxed) <= 0;
    });
  }
}

}  // namespace vantor::metrics

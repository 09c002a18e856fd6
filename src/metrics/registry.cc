#include "metrics/registry.h"

#include <algorithm>

namespace vantor::metrics {
namespace {

std::uint64_t open_count(const EntrySeries& e) {
  EntryTotals t = sum(*e.meter);
  return t.accepted - std::min(t.accepted, t.closed);
}

std::uint64_t open_count(const UpstreamSeries& u) {
  UpstreamTotals t = sum(*u.meter);
  return t.connects - std::min(t.connects, t.closed);
}

// The series of `u` in `list`, by meter.
template <class T>
bool holds(const std::vector<T>& list, const T& s) {
  return std::any_of(list.begin(), list.end(), [&](const T& x) { return x.meter == s.meter; });
}

}  // namespace

EntryTotals sum(const proxy::EntryMeter& meter) {
  EntryTotals out;
  meter.tallies.each([&](const proxy::EntryTallies& t) {
    out.accepted += t.accepted.read();
    out.closed += t.closed.read();
    out.refused_policy += t.refused_policy.read();
    out.accept_pauses += t.accept_pauses.read();
    for (std::size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] += t.bytes[i].read();
    for (std::size_t i = 0; i < out.duration.size(); ++i) {
      out.duration[i] += t.duration.buckets[i].read();
    }
    out.duration_ns += t.duration.sum_ns.read();
  });
  return out;
}

UpstreamTotals sum(const proxy::UpstreamMeter& meter) {
  UpstreamTotals out;
  meter.tallies.each([&](const proxy::UpstreamTallies& t) {
    out.connects += t.connects.read();
    out.closed += t.closed.read();
    out.failures += t.failures.read();
    for (std::size_t i = 0; i < out.connect_time.size(); ++i) {
      out.connect_time[i] += t.connect_time.buckets[i].read();
    }
    out.connect_ns += t.connect_time.sum_ns.read();
  });
  out.up = meter.up();
  return out;
}

Registry::Registry(std::string version, double start_time)
    : version_(std::move(version)), start_time_(start_time), last_success_(start_time) {}

void Registry::set_entries(std::vector<EntrySeries> entries) {
  std::lock_guard lock(mu_);
  given_.clear();
  for (const EntrySeries& e : entries) given_.push_back(e.upstreams.size());
  for (EntrySeries& old : entries_) {
    auto kept = std::find_if(entries.begin(), entries.end(),
                             [&](const EntrySeries& e) { return e.meter == old.meter; });
    if (kept == entries.end()) {
      removed_.push_back(std::move(old));
      continue;
    }
    // A changed entry keeps its own counts; an upstream it no longer has stays with it while
    // connections to it are open.
    for (UpstreamSeries& u : old.upstreams) {
      if (!holds(kept->upstreams, u)) kept->upstreams.push_back(std::move(u));
    }
  }
  entries_ = std::move(entries);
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
  for (const EntrySeries& e : entries_) n += open_count(e);
  for (const EntrySeries& e : removed_) n += open_count(e);
  return n;
}

void Registry::prune() {
  std::erase_if(removed_, [](const EntrySeries& e) { return open_count(e) == 0; });
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& ups = entries_[i].upstreams;
    auto before = std::remove_if(ups.begin() + static_cast<std::ptrdiff_t>(given_[i]), ups.end(),
                                 [](const UpstreamSeries& u) { return open_count(u) == 0; });
    ups.erase(before, ups.end());
  }
}

}  // namespace vantor::metrics

// The text of one scrape: Registry::render().
#include <fmt/format.h>

#include <chrono>
#include <map>

#include "metrics/registry.h"
#include "metrics/text.h"
#include "platform/process_usage.h"

namespace vantor::metrics {
namespace {

// The totals count time in whole nanoseconds while the scrape gives seconds: a duration_ns of
// 2500000000 is shown as about 2.5.
constexpr double kNanosecond = 1e-9;

// One entry as the scrape shows it: its labels and sums.
struct Shown {
  std::string listen;
  std::string rank;  // empty for the first entry of its listen text, else "2", "3"...
  EntryTotals totals;
  std::vector<UpstreamTotals> upstreams;
  UdpTotals udp;
  std::optional<std::uint64_t> limit_waits;  // none without max_connections
  // Decides in write_refusals which reasons get a series. It stays false for UDP entries, which
  // have no such series.
  bool behind_balancer = false;
};

// The entries of a scrape: TCP ones, whose series are of connections, and UDP ones, whose
// series are of datagrams. Each kind ranks its own listen texts: a TCP and a UDP entry that
// share an address are different sockets, in different families.
struct ShownEntries {
  std::vector<Shown> tcp, udp;
};

// The entry's labels, `more` after them.
std::vector<Label> labels_of(const Shown& s, std::initializer_list<Label> more = {}) {
  std::vector<Label> out{{"listen", s.listen}};
  // Without this label two entries with the same listen text would give the same series twice in
  // one family. The first keeps the plain labels, the second adds entry="2".
  if (!s.rank.empty()) out.push_back({"entry", s.rank});
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Writes one family with a sample per entry, `value` picking the number from the entry's totals.
// The loop runs over entries inside a family, not the other way round, because the text format
// wants all samples of a family together under its header. With no entries the family is still
// announced, without samples.
template <class F>
void entry_family(TextWriter& w, const std::vector<Shown>& shown, std::string_view name,
                  std::string_view help, Type type, F value) {
  w.family(name, help, type);
  for (const Shown& s : shown)
    w.sample(name, labels_of(s), static_cast<std::uint64_t>(value(s.totals)));
}

// As entry_family, but with a sample for each upstream of each entry, so an entry without
// upstreams adds none. The cast to an unsigned type would turn a negative number into a huge one,
// so `value` must not return one.
template <class F>
void upstream_family(TextWriter& w, const std::vector<Shown>& shown, std::string_view name,
                     std::string_view help, Type type, F value) {
  w.family(name, help, type);
  for (const Shown& s : shown) {
    for (const UpstreamTotals& t : s.upstreams) {
      w.sample(name, labels_of(s, {{"upstream", t.view.address}}),
               static_cast<std::uint64_t>(value(t)));
    }
  }
}

// The loop's index is both the Refusal value and the place in totals.refused, so the enumerators
// must run from 0 to kRefusalKinds - 1 without gaps.
void write_refusals(TextWriter& w, const std::vector<Shown>& shown) {
  w.family("vantor_connections_refused_total", "Client connections refused, by reason.",
           Type::counter);
  // Every reason an entry can refuse for has its series from the start: a rate of one that
  // appears with its first count would miss that count. Only entries behind a balancer can
  // refuse a header or its sender.
  for (const Shown& s : shown) {
    for (std::size_t r = 0; r < proxy::kRefusalKinds; ++r) {
      const auto reason = static_cast<proxy::Refusal>(r);
      // An entry that is not behind a balancer therefore shows the single reason denied, and one
      // that is shows all kRefusalKinds of them.
      if (reason != proxy::Refusal::denied && !s.behind_balancer) continue;
      w.sample("vantor_connections_refused_total",
               labels_of(s, {{"reason", proxy::refusal_name(reason)}}), s.totals.refused[r]);
    }
  }
}

// The bytes relayed and the lengths of the finished connections.
void write_traffic(TextWriter& w, const std::vector<Shown>& shown) {
  w.family("vantor_bytes_total",
           "Bytes relayed, open connections included: upstream is client to server.",
           Type::counter);
  for (const Shown& s : shown) {
    w.sample("vantor_bytes_total", labels_of(s, {{"direction", "upstream"}}),
             s.totals.bytes[proxy::kToUpstream]);
    w.sample("vantor_bytes_total", labels_of(s, {{"direction", "downstream"}}),
             s.totals.bytes[proxy::kToDownstream]);
  }
  w.family("vantor_connection_duration_seconds", "How long finished client connections lasted.",
           Type::histogram);
  for (const Shown& s : shown) {
    // The last argument is the histogram's sum. It is turned into a double before the scaling,
    // since whole-number arithmetic would lose the fractions of a second.
    w.histogram("vantor_connection_duration_seconds", labels_of(s), proxy::kDurationBounds,
                s.totals.duration, static_cast<double>(s.totals.duration_ns) * kNanosecond);
  }
}

void write_entries(TextWriter& w, const std::vector<Shown>& shown) {
  entry_family(w, shown, "vantor_connections_total", "Client connections accepted.", Type::counter,
               [](const EntryTotals& t) { return t.accepted; });
  // Open connections are not counted by themselves but taken as accepted less closed. The min
  // holds the result at 0 should closed be ahead: accepted 5 and closed 6 give 5 - 5 = 0, where a
  // plain subtraction would end as an enormous unsigned number.
  entry_family(w, shown, "vantor_connections_active", "Client connections open now.", Type::gauge,
               [](const EntryTotals& t) { return t.accepted - std::min(t.accepted, t.closed); });
  write_refusals(w, shown);
  w.family("vantor_connection_limit_waits_total",
           "Clients accepted while the entry held max_connections.", Type::counter);
  for (const Shown& s : shown) {
    // An entry without a limit gets no sample at all, which keeps it apart from one whose limit
    // was never reached and which shows 0.
    if (s.limit_waits)
      w.sample("vantor_connection_limit_waits_total", labels_of(s), *s.limit_waits);
  }
  entry_family(w, shown, "vantor_accept_pauses_total",
               "Pauses of accepting after the system ran short of descriptors or memory.",
               Type::counter, [](const EntryTotals& t) { return t.accept_pauses; });
  write_traffic(w, shown);
}

void write_upstreams(TextWriter& w, const std::vector<Shown>& shown) {
  upstream_family(w, shown, "vantor_upstream_connections_total",
                  "Connections made to the upstream.", Type::counter,
                  [](const UpstreamTotals& t) { return t.view.connects; });
  // The max is needed because upstream_family casts to an unsigned type: a live count of -1 would
  // be shown as 18446744073709551615 instead of 0.
  upstream_family(w, shown, "vantor_upstream_connections_active",
                  "Connections to the upstream open or being made now.", Type::gauge,
                  [](const UpstreamTotals& t) { return std::max(t.view.live, 0); });
  upstream_family(w, shown, "vantor_upstream_connect_failures_total",
                  "Connects to the upstream that failed, its name lookup included.", Type::counter,
                  [](const UpstreamTotals& t) { return t.view.failures; });
  w.family("vantor_upstream_connect_seconds", "How long connecting to the upstream took.",
           Type::histogram);
  // Written out by hand because upstream_family can only give a single number for each upstream,
  // and a histogram needs its buckets and its sum.
  for (const Shown& s : shown) {
    for (const UpstreamTotals& t : s.upstreams) {
      w.histogram("vantor_upstream_connect_seconds", labels_of(s, {{"upstream", t.view.address}}),
                  proxy::kConnectBounds, t.connect_time,
                  static_cast<double>(t.connect_ns) * kNanosecond);
    }
  }
  upstream_family(w, shown, "vantor_upstream_up",
                  "Whether the upstream is taken as up (1) or down (0).", Type::gauge,
                  [](const UpstreamTotals& t) { return t.view.up ? 1 : 0; });
}

// Unlike entry_family, this hands on the value in its own type without a cast, so `value` must
// return something that sample() takes as it is.
template <class F>
void udp_family(TextWriter& w, const std::vector<Shown>& shown, std::string_view name,
                std::string_view help, Type type, F value) {
  w.family(name, help, type);
  for (const Shown& s : shown) w.sample(name, labels_of(s), value(s.udp));
}

// Each direction, under the label the TCP bytes use: upstream is client to server.
template <class F>
void udp_directions(TextWriter& w, const std::vector<Shown>& shown, std::string_view name,
                    std::string_view help, F value) {
  using proxy::udp::Direction;
  constexpr std::pair<std::string_view, Direction> kDirections[] = {
      {"upstream", Direction::to_upstream}, {"downstream", Direction::to_client}};
  w.family(name, help, Type::counter);
  for (const Shown& s : shown) {
    // `value` returns the entry's numbers for both directions and the Direction picks one of them,
    // so those arrays must be laid out in the order of that enum. The label text comes from the
    // pair, not from the enum.
    for (const auto& [label, d] : kDirections) {
      w.sample(name, labels_of(s, {{"direction", label}}),
               value(s.udp)[static_cast<std::size_t>(d)]);
    }
  }
}

void write_udp(TextWriter& w, const std::vector<Shown>& shown) {
  udp_family(w, shown, "vantor_udp_sessions_active", "UDP sessions open now.", Type::gauge,
             [](const UdpTotals& t) { return t.sessions_active; });
  udp_family(w, shown, "vantor_udp_sessions_total", "UDP sessions opened.", Type::counter,
             [](const UdpTotals& t) { return t.sessions_total; });
  udp_directions(w, shown, "vantor_udp_datagrams_total",
                 "UDP datagrams relayed: upstream is client to server.",
                 [](const UdpTotals& t) { return t.datagrams; });
  udp_directions(w, shown, "vantor_udp_bytes_total",
                 "Bytes of UDP datagrams relayed: upstream is client to server.",
                 [](const UdpTotals& t) { return t.bytes; });
  w.family("vantor_udp_dropped_datagrams_total", "UDP datagrams dropped, by reason.",
           Type::counter);
  for (const Shown& s : shown) {
    // Every UDP entry shows every reason, zero counts included, so that a rate also catches the
    // first drop. Two entries give 2 * kDrops samples. The Drop values must run from 0 without
    // gaps, as they index dropped.
    for (std::size_t r = 0; r < proxy::udp::kDrops; ++r) {
      const std::string_view reason = proxy::udp::drop_name(static_cast<proxy::udp::Drop>(r));
      w.sample("vantor_udp_dropped_datagrams_total", labels_of(s, {{"reason", reason}}),
               s.udp.dropped[r]);
    }
  }
}

// A number that process_usage() could not give leaves out its whole family, header included,
// rather than showing a 0 that would read as a measurement. The cast to double is exact for whole
// numbers up to 2^53.
template <class T>
void process_sample(TextWriter& w, std::string_view name, std::string_view help, Type type,
                    const std::optional<T>& value) {
  if (!value) return;
  w.family(name, help, type);
  w.sample(name, {}, static_cast<double>(*value));
}

// The process_ prefix, in place of vantor_, is the convention that Prometheus client libraries
// share, so common dashboards and queries find these series. The usage is read once, before the
// first sample, and all the samples come from that reading.
void write_process(TextWriter& w) {
  const platform::ProcessUsage u = platform::process_usage();
  process_sample(w, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                 Type::counter, u.cpu_seconds);
  process_sample(w, "process_resident_memory_bytes", "Resident memory size in bytes.", Type::gauge,
                 u.resident_bytes);
  process_sample(w, "process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::gauge,
                 u.virtual_bytes);
  process_sample(w, "process_open_fds", "Number of open file descriptors.", Type::gauge,
                 u.open_fds);
  process_sample(w, "process_max_fds", "Maximum number of open file descriptors.", Type::gauge,
                 u.max_fds);
  process_sample(w, "process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", Type::gauge,
                 u.start_time);
  process_sample(w, "process_threads", "Number of OS threads in the process.", Type::gauge,
                 u.threads);
}

// Copies what the scrape needs out of the registry's lists, so that the result can be used after
// the lock is released. The caller must hold the lock for the whole call. Entries in use come
// before removed ones and so take the lower ranks: when a removed entry shares its listen text
// with one in use, the removed one is shown as "2".
ShownEntries shown_entries(const std::vector<HeldEntry>& entries,
                           const std::vector<HeldEntry>& removed) {
  ShownEntries all;
  // The keys are views of the listen texts inside the two lists, not of the copies in Shown, which
  // are moved away. The lists must not change while the maps live.
  std::map<std::string_view, int> seen_tcp, seen_udp;
  for (const auto* list : {&entries, &removed}) {
    for (const HeldEntry& held : *list) {
      const EntrySeries& e = held.series;
      // A text not seen before starts at 0 in the map, so its first entry gets n = 1 and an empty
      // rank, the next n = 2 and rank "2". Ranks are worked out afresh in each scrape and follow
      // the order of the lists.
      int n = ++(e.udp ? seen_udp : seen_tcp)[e.listen];
      Shown s{e.listen, n == 1 ? std::string() : fmt::format("{}", n), {}, {}, {}, {}};
      // A UDP entry is finished here. It must not reach the lines below, which read the meter that
      // only TCP entries are required to have.
      if (e.udp) {
        s.udp = sum(e.datagrams);
        all.udp.push_back(std::move(s));
        continue;
      }
      // The meter is used without a test, so a TCP entry must have one. The gate and the upstreams
      // may be null, and then give no limit_waits and no members.
      s.totals = sum(*e.meter);
      if (e.gate && e.gate->has_limit()) s.limit_waits = e.gate->waits();
      const std::size_t members = e.upstreams ? e.upstreams->size() : 0;
      s.upstreams.reserve(members + held.leaving.size());
      for (std::size_t i = 0; i < members; ++i) s.upstreams.push_back(sum(*e.upstreams, i));
      // Upstreams that are leaving are listed after the current members, each summed from its own
      // group and index: three members and one leaving make four upstreams under the same entry.
      for (const LeavingUpstream& u : held.leaving) s.upstreams.push_back(sum(*u.group, u.index));
      s.behind_balancer = e.behind_balancer;
      all.tcp.push_back(std::move(s));
    }
  }
  return all;
}

}  // namespace

std::string Registry::render() {
  ShownEntries shown;
  std::uint64_t successes = 0, failures = 0;
  bool last_ok = true;
  double last_success = 0;
  {
    // The lock covers only the pruning and the copying. The text is built from the copies
    // afterwards, so formatting a long scrape does not hold up other users of the registry. The
    // reload numbers are copied under the same lock and so agree with each other.
    std::lock_guard lock(mu_);
    prune();
    shown = shown_entries(entries_, removed_);
    successes = reload_successes_;
    failures = reload_failures_;
    last_ok = last_reload_ok_;
    last_success = last_success_;
  }
  TextWriter w;
  // Room for the last scrape and an eighth more, so that a text which grew a little need not be
  // moved while it is built: after 80000 bytes, 90000 are reserved.
  w.reserve(last_size_ + last_size_ / 8);
  w.family("vantor_build_info", "The version of vantor that runs.", Type::gauge);
  // The fact is in the label and the value is a constant 1, the usual form for a text in a format
  // that only has numbers.
  w.sample("vantor_build_info", std::vector<Label>{{"version", version_}}, std::uint64_t{1});
  w.family("vantor_start_time_seconds", "When vantor started, in seconds since the Unix epoch.",
           Type::gauge);
  w.sample("vantor_start_time_seconds", {}, start_time_);
  write_entries(w, shown.tcp);
  write_upstreams(w, shown.tcp);
  write_udp(w, shown.udp);
  w.family("vantor_reloads_total", "Configuration reloads, by result.", Type::counter);
  w.sample("vantor_reloads_total", std::vector<Label>{{"result", "success"}}, successes);
  w.sample("vantor_reloads_total", std::vector<Label>{{"result", "failure"}}, failures);
  w.family("vantor_config_last_reload_successful",
           "Whether the last configuration reload succeeded (1) or failed (0).", Type::gauge);
  w.sample("vantor_config_last_reload_successful", {}, std::uint64_t{last_ok ? 1u : 0u});
  w.family("vantor_config_last_reload_success_timestamp_seconds",
           "When the configuration was last loaded, in seconds since the Unix epoch.", Type::gauge);
  w.sample("vantor_config_last_reload_success_timestamp_seconds", {}, last_success);
  write_process(w);
  std::string text = w.take();
  // Kept for the reserve at the start of the next scrape.
  last_size_ = text.size();
  return text;
}

}  // namespace vantor::metrics

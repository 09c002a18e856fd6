#include "main/forwarding.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "logging/log.h"
#include "main/client_ranges.h"
#include "main/load.h"
#include "main/reload_plan.h"
#include "proxy/error.h"
#include "proxy/lookup/resolve.h"
#include "proxy/spawn.h"

namespace vantor::main {
namespace {

constexpr std::string_view kTarget = "vantor";
// How long a reload waits for forwarders that have still to try their bind: they bind on the
// run time's first thread, which never blocks, so only a run time that is shutting down takes
// that long.
constexpr std::chrono::seconds kBindWait{10};

// What the forwarders of `entry` hand on about their clients.
proxy::ClientPolicy client_policy(const config::Proxy& entry) {
  proxy::ClientPolicy policy;
  if (entry.allow) policy.allow = to_ranges(*entry.allow);
  policy.deny = to_ranges(entry.deny);
  if (entry.accept_proxy_protocol) policy.proxy_senders = to_ranges(*entry.accept_proxy_protocol);
  switch (entry.proxy_protocol) {
    case config::ProxyProtocol::none:
      policy.header = proxy::HeaderVersion::none;
      break;
    case config::ProxyProtocol::v1:
      policy.header = proxy::HeaderVersion::v1;
      break;
    case config::ProxyProtocol::v2:
      policy.header = proxy::HeaderVersion::v2;
      break;
  }
  return policy;
}

// What the connections of `entry` are allowed.
proxy::ConnectionLimits connection_limits(const config::Proxy& entry) {
  const config::Limits& l = entry.limits;
  proxy::ConnectionLimits limits;
  if (l.idle_timeout) {
    limits.copy.idle_timeout = l.idle_timeout->length;
    limits.idle_text = l.idle_timeout->text;
  }
  if (l.half_close_timeout) {
    limits.copy.half_close_timeout = l.half_close_timeout->length;
    limits.half_close_text = l.half_close_timeout->text;
  }
  if (l.tcp_keepalive) {
    limits.copy.keepalive =
        std::chrono::duration_cast<std::chrono::seconds>(l.tcp_keepalive->length);
  }
  return limits;
}

std::optional<std::size_t> connection_limit(const config::Proxy& entry) {
  if (!entry.limits.max_connections) return std::nullopt;
  return static_cast<std::size_t>(*entry.limits.max_connections);
}

proxy::Balance balance_of(config::Balance b) {
  switch (b) {
    case config::Balance::first:
      return proxy::Balance::first;
    case config::Balance::round_robin:
      return proxy::Balance::round_robin;
    case config::Balance::least_connections:
      return proxy::Balance::least_connections;
    case config::Balance::client_address:
      return proxy::Balance::client_address;
  }
  return proxy::Balance::round_robin;
}

proxy::GroupSettings group_settings(const config::Proxy& entry) {
  proxy::GroupSettings s;
  s.balance = balance_of(entry.balance);
  s.connect_timeout = entry.connect_timeout.value_or(std::chrono::milliseconds(0));
  s.max_fails = entry.max_fails;
  s.fail_timeout = entry.fail_timeout;
  if (const auto& c = entry.health_check) {
    s.health = proxy::HealthSettings{c->interval, c->timeout, c->rise, c->fall};
  }
  return s;
}

std::vector<proxy::UpstreamSpec> upstream_specs(const config::Proxy& entry) {
  std::vector<proxy::UpstreamSpec> out;
  out.reserve(entry.upstreams.size());
  for (const auto& u : entry.upstreams) out.push_back({u.address, u.weight, u.backup});
  return out;
}

void stop_checks(const std::shared_ptr<proxy::HealthChecks>& checks) {
  if (checks) checks->stop();
}

proxy::udp::Limits udp_limits(const config::Proxy& entry) {
  return {entry.udp_timeout, entry.udp_max_sessions};
}

bool is_udp(const config::Proxy& entry) { return entry.protocol == config::Protocol::udp; }

// Runs one UDP forwarder, owning it until its socket is bound and handed to its relay.
asio::awaitable<void> run_udp(proxy::udp::Udp forwarder) { co_await forwarder.run(); }

// A reload that fails changes nothing; its line tells what start-up's report would have told,
// in the narrated layout that a log line can hold.
std::string narrated(report::Failure failure) {
  failure.settings.narrated = true;
  std::string text = report::render(failure);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether any of an entry's forwarders has a listening socket, once each has tried to bind.
bool any_listens(const std::vector<std::shared_ptr<proxy::ForwarderControl>>& controls,
                 std::chrono::steady_clock::time_point deadline) {
  bool any = false;
  for (const auto& control : controls) any = control->wait_listening(deadline) || any;
  return any;
}

proxy::RouteMeters new_meters() { return {std::make_shared<proxy::EntryMeter>()}; }

void log_reload_failure(report::Failure failure) {
  logging::log(logging::Level::Error, kTarget, "Reload failed, nothing changed: {}",
               narrated(std::move(failure)));
}

}  // namespace

Forwarding::Forwarding(Runtime& rt, Monitoring* monitoring)
    : rt_(rt),
      monitoring_(monitoring),
      strand_(asio::make_strand(rt.io())),
      stop_(std::make_shared<proxy::WaitStop>()) {}

void Forwarding::stop_waits() { stop_->stop(); }

int Forwarding::listening_entries() const {
  const auto deadline = std::chrono::steady_clock::now() + kBindWait;
  int n = 0;
  for (const Entry& e : entries_) n += any_listens(e.controls, deadline) ? 1 : 0;
  return n;
}

void Forwarding::publish() {
  if (!monitoring_) return;
  std::vector<metrics::EntrySeries> series;
  series.reserve(entries_.size());
  for (const Entry& e : entries_) {
    // An entry whose listen text did not resolve has no upstream group: its own series only.
    if (!e.meters.entry) continue;
    // A UDP entry's series are its datagrams', not its upstreams'.
    auto upstreams = is_udp(e.config) ? nullptr : e.upstreams;
    series.push_back({e.config.listen, e.meters.entry, upstreams, is_udp(e.config), e.datagrams,
                      e.gate, e.config.accept_proxy_protocol.has_value()});
  }
  monitoring_->registry().set_entries(std::move(series));
}

void Forwarding::make_upstreams(Entry& entry, const proxy::UpstreamGroup* before) {
  entry.upstreams = std::make_shared<proxy::UpstreamGroup>(
      entry.config.listen, upstream_specs(entry.config), group_settings(entry.config), before);
  entry.checks = proxy::start_health_checks(entry.upstreams, rt_.io().get_executor(), &rt_.pool());
}

void Forwarding::Forwarders::take(Forwarders more) {
  for (proxy::Forwarder& f : more.tcp) tcp.push_back(std::move(f));
  for (proxy::udp::Udp& f : more.udp) udp.push_back(std::move(f));
}

Result<Forwarding::Forwarders, report::Failure> Forwarding::make_forwarders(Entry& entry) {
  const config::Proxy& config = entry.config;
  auto looked_up = proxy::resolve_blocking(config.listen, rt_.pool(), stop_);
  if (!looked_up) {
    return Err{report::make_failure(fmt::format("Failed to resolve {}", config.listen),
                                    {proxy::error_text(looked_up.error())})};
  }
  Forwarders forwarders;
  if (!entry.gate) {
    entry.gate = std::make_shared<proxy::ConnectionGate>(config.listen, connection_limit(config));
  }
  const proxy::Lookup& addresses = *looked_up;
  if (!addresses) {
    logging::log(logging::Level::Error, kTarget, "Failed to resolve {}: {}", config.listen,
                 proxy::error_text(addresses.error()));
    return forwarders;
  }
  make_upstreams(entry, nullptr);
  for (const proxy::Endpoint& address : *addresses) {
    logging::log(logging::Level::Debug, kTarget, "Listen address {} resolved to {}", config.listen,
                 proxy::to_text(address));
    if (is_udp(config)) {
      forwarders.udp.push_back(proxy::udp::Udp::make(address, config.connect, rt_.services(),
                                                     client_policy(config), udp_limits(config),
                                                     entry.upstreams));
      entry.controls.push_back(forwarders.udp.back().control());
      auto counters = forwarders.udp.back().counters();
      entry.datagrams.insert(entry.datagrams.end(), counters.begin(), counters.end());
    } else {
      forwarders.tcp.push_back(proxy::Forwarder::make(
          address, config.connect, rt_.services(), client_policy(config), connection_limits(config),
          entry.gate, entry.upstreams, entry.meters));
      entry.controls.push_back(forwarders.tcp.back().control());
    }
  }
  return forwarders;
}

void Forwarding::spawn_forwarders(Forwarders forwarders) {
  // The forwarders task owns the list; nobody waits for it, and when every forwarder has
  // failed to bind the program still runs.
  if (!forwarders.tcp.empty()) {
    proxy::spawn(strand_, proxy::run_forwarders(std::move(forwarders.tcp)));
  }
  for (proxy::udp::Udp& f : forwarders.udp) {
    auto span = f.span();
    proxy::spawn(strand_, run_udp(std::move(f)), std::move(span));
  }
}

Result<void, report::Failure> Forwarding::start(std::vector<config::Proxy> entries) {
  std::vector<Entry> made;
  Forwarders forwarders;
  for (config::Proxy& config : entries) {
    made.push_back(Entry{std::move(config), {}, nullptr, nullptr, nullptr, new_meters(), {}});
    auto more = make_forwarders(made.back());
    if (!more) return Err{std::move(more.error())};
    forwarders.take(std::move(*more));
  }
  entries_ = std::move(made);
  publish();
  spawn_forwarders(std::move(forwarders));
  return {};
}

void Forwarding::reload(const std::string& path) {
  logging::log(logging::Level::Info, kTarget, "Reloading configuration from {}", path);
  // On the pool: the file may be a FIFO or on a remote file system, whose read a stop must not
  // have to wait for.
  auto read = proxy::wait_blocking(
      rt_.pool(), [path] { return load_config(path); }, proxy::control_lane(), stop_);
  if (!read && stop_->stopped()) return;
  if (!read) {
    if (monitoring_) monitoring_->reloaded(false);
    return log_reload_failure(report::make_failure(fmt::format("Can not open file \"{}\"", path),
                                                   {proxy::error_text(read.error())}));
  }
  auto& loaded = *read;
  if (!loaded) {
    if (monitoring_) monitoring_->reloaded(false);
    return log_reload_failure(std::move(loaded.error()));
  }
  if (monitoring_) monitoring_->configure(loaded->metrics);
  apply(std::move(*loaded->proxy));
  if (monitoring_) monitoring_->reloaded(true);
}

void Forwarding::apply(std::vector<config::Proxy> wanted) {
  std::vector<config::Proxy> running;
  std::vector<bool> listening;
  running.reserve(entries_.size());
  listening.reserve(entries_.size());
  // A reload right after start-up or another reload may come before their forwarders have
  // tried to bind; their outcome is awaited, so that none is taken for one that failed.
  const auto deadline = std::chrono::steady_clock::now() + kBindWait;
  for (const Entry& e : entries_) {
    running.push_back(e.config);
    listening.push_back(any_listens(e.controls, deadline));
  }
  Applied applied;
  applied.next.resize(wanted.size());
  for (const PlanStep& step : plan_reload(running, listening, wanted)) {
    // A stop goes on without this reload: nothing more is started, and what was done stays.
    if (stop_->stopped()) return;
    apply_step(step, wanted, applied);
  }
  entries_ = std::move(applied.next);
  publish();
  spawn_forwarders(std::move(applied.started));
  const Counts& n = applied.counts;
  logging::log(logging::Level::Info, kTarget,
               "Reload done: {} started, {} stopped, {} changed, {} kept", n.started, n.stopped,
               n.changed, n.kept);
}

void Forwarding::apply_step(const PlanStep& step, std::vector<config::Proxy>& wanted,
                            Applied& applied) {
  switch (step.change) {
    case EntryChange::stopped:
      return stop_entry(entries_[step.running], applied);
    case EntryChange::kept:
      applied.next[step.wanted] = std::move(entries_[step.running]);
      ++applied.counts.kept;
      return;
    case EntryChange::changed:
      return change_entry(entries_[step.running], std::move(wanted[step.wanted]),
                          applied.next[step.wanted], applied);
    case EntryChange::started:
      return start_entry(std::move(wanted[step.wanted]), applied.next[step.wanted], applied);
  }
}

void Forwarding::stop_entry(Entry& old, Applied& applied) {
  // Closed before anything starts, so that a new entry may take the same address.
  for (auto& control : old.controls) control->stop();
  stop_checks(old.checks);
  logging::log(logging::Level::Info, kTarget, "Stopped listening on {} (to {})", old.config.listen,
               old.config.connect);
  ++applied.counts.stopped;
}

void Forwarding::change_entry(Entry& old, config::Proxy config, Entry& next, Applied& applied) {
  // The entry keeps its counts, and so do the upstreams it keeps; new ones start at 0.
  next = Entry{std::move(config), std::move(old.controls), old.gate, nullptr, nullptr,
               old.meters,        std::move(old.datagrams)};
  stop_checks(old.checks);
  make_upstreams(next, old.upstreams.get());
  for (auto& control : next.controls) {
    control->retarget(next.config.connect, client_policy(next.config),
                      connection_limits(next.config), next.upstreams, next.meters);
  }
  if (next.gate) next.gate->set_limit(connection_limit(next.config));
  logging::log(logging::Level::Info, kTarget, "New clients of {} go to {}", next.config.listen,
               next.config.connect);
  ++applied.counts.changed;
}

void Forwarding::start_entry(config::Proxy config, Entry& entry, Applied& applied) {
  entry = Entry{std::move(config), {}, nullptr, nullptr, nullptr, new_meters(), {}};
  auto more = make_forwarders(entry);
  if (!more && stop_->stopped()) return;
  if (!more) {
    // Start-up would end here; a reload goes on without this entry.
    logging::log(logging::Level::Error, kTarget, "{}", narrated(std::move(more.error())));
    return;
  }
  applied.started.take(std::move(*more));
  ++applied.counts.started;
}

}  // namespace vantor::main

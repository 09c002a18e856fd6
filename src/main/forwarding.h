// The forwarders that run, entry by entry, and the reloads that change them. Used from one
// thread at a time (start-up's, then the reloads'), apart from stop_waits(); the forwarders
// themselves run on the run time's threads. Destroy it before the run time: it holds the
// forwarders' controls, which hold no socket.
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "main/monitoring.h"
#include "main/reload_plan.h"
#include "main/runtime.h"
#include "proxy/forwarder/forwarder.h"
#include "proxy/udp/udp.h"
#include "proxy/upstreams/checks.h"
#include "proxy/upstreams/group.h"
#include "report/failure.h"

namespace vantor::main {

class Forwarding {
 public:
  // `monitoring`, when given, shows the entries' meters and hears of reloads; it must outlive
  // the forwarding.
  explicit Forwarding(Runtime& rt, Monitoring* monitoring = nullptr);

  // Starts one forwarder per resolved listen address of `entries`, in order. An entry whose
  // listen text cannot be resolved is logged and skipped; a lookup that cannot run at all (no
  // thread for it) is the error, and then nothing has started.
  Result<void, report::Failure> start(std::vector<config::Proxy> entries);

  // Reads the file at `path` and brings the forwarders in line with it (see reload_plan.h):
  // an entry left with no listening socket (its listen did not resolve, or every bind failed)
  // starts again as a new one. When the file cannot be read or checked, the failure is logged
  // and nothing changes. The file is read, and listen names are looked up, on the run time's
  // blocking pool.
  void reload(const std::string& path);

  // How many entries have a listening socket, once each has tried to bind.
  int listening_entries() const;

  // From any thread: ends at once a wait of start() or reload() for a lookup or for the file,
  // and from then on a reload changes nothing more. The job waited for is left to end on its
  // own (see BlockingPool).
  void stop_waits();

 private:
  struct Entry {
    config::Proxy config;
    std::vector<std::shared_ptr<proxy::ForwarderControl>> controls;
    // The connection count and limit of all the entry's forwarders, kept across reloads.
    std::shared_ptr<proxy::ConnectionGate> gate;
    // Shared by the entry's forwarders; a reload that changes the entry hands what it knows
    // on to the next group.
    std::shared_ptr<proxy::UpstreamGroup> upstreams;
    std::shared_ptr<proxy::HealthChecks> checks;  // none without checks
    proxy::RouteMeters meters;
    // What its UDP forwarders count, one per resolved listen address; none for a TCP entry.
    std::vector<std::shared_ptr<const proxy::udp::Counters>> datagrams;
  };
  struct Counts {
    int started = 0, stopped = 0, changed = 0, kept = 0;
  };
  // The forwarders of some entries, TCP and UDP.
  struct Forwarders {
    std::vector<proxy::Forwarder> tcp;
    std::vector<proxy::udp::Udp> udp;
    void take(Forwarders more);
  };
  // What a reload has done so far: the entries that will run, in the file's order, and the
  // forwarders still to spawn.
  struct Applied {
    std::vector<Entry> next;
    Forwarders started;
    Counts counts;
  };

  // The forwarders of `entry`, their controls added to it.
  Result<Forwarders, report::Failure> make_forwarders(Entry& entry);
  // Runs `forwarders`: the TCP ones in one task on the accept loops' strand, each UDP one in a
  // task of its own there, which ends once its socket is bound and handed to its relay.
  void spawn_forwarders(Forwarders forwarders);
  // Gives `entry` its upstream group, with what `before` learnt of the upstreams it also has,
  // and starts the group's checks.
  void make_upstreams(Entry& entry, const proxy::UpstreamGroup* before);
  void apply(std::vector<config::Proxy> wanted);
  void apply_step(const PlanStep& step, std::vector<config::Proxy>& wanted, Applied& applied);
  // The steps of a reload, one for each kind of change: `old` is a running entry, `next` and
  // `entry` its place in the entries that will run.
  void stop_entry(Entry& old, Applied& applied);
  void change_entry(Entry& old, config::Proxy config, Entry& next, Applied& applied);
  void start_entry(config::Proxy config, Entry& entry, Applied& applied);
  // Shows the entries that run now on the metrics endpoint.
  void publish();

  Runtime& rt_;
  Monitoring* monitoring_;
  // Every accept loop's strand, at start-up and after each reload.
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<Entry> entries_;
  std::shared_ptr<proxy::WaitStop> stop_;
};

}  // namespace vantor::main

// The forwarder: one listening socket for one resolved listen address, the loops or engines
// that accept from it, and a relay task per accepted connection. A Forwarder is an immutable
// value; its coroutines run on the executor that awaits them, which must be a strand when
// several run together. Its control (control.h) lets a configuration reload stop it or send
// its new clients elsewhere while it runs.
//
// A connection goes, in this folder: accepted by the run time's accept loops (accept_loops.cc)
// or by the workers' relay engines (engine_handoff.cc), admitted or refused (admission.cc;
// behind a balancer, behind_balancer.h first, whose PROXY header header_intake.h takes off
// the socket and proxy_header_parser.h reads), then handed to its relay (relay/relay.h).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "logging/log.h"
#include "proxy/address.h"
#include "proxy/forwarder/client_policy.h"
#include "proxy/forwarder/control.h"
#include "proxy/limits/connection_gate.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/meter.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy {

// What forwarders need from the run time: the executor of the accept loops, the workers on
// which connections run in turn, each run by one thread only (none: each connection gets a
// strand of its own on `io`), and the pool for the connections' name lookups, which must
// outlive every coroutine on them.
struct Services {
  asio::any_io_executor io;
  BlockingPool* pool;
  std::vector<asio::any_io_executor> workers;
};

// Makes ready, now, what `worker` (an executor of Services::workers) needs to take
// connections: its relay engine, where the system has one, whose poller is then a descriptor
// for the program's life like the io_context's own, and not one that the first connection has
// to find.
void prepare_worker(const asio::any_io_executor& worker);

class Forwarder {
 public:
  // Copies `connect` and creates the forwarder's "TCP" span. No I/O; cannot fail. `policy`
  // says which clients are served and what the upstream is told about them.
  // `limits` say how long its connections may stay quiet and when keep-alive probes start;
  // `gate`, which the forwarders of one entry share, how many connections it holds at once;
  // `upstreams`, which they share too, where they go (`connect` alone when null); `meters`
  // count what its connections do.
  static Forwarder make(Endpoint listen, std::string connect, Services services,
                        ClientPolicy policy = {}, ConnectionLimits limits = {},
                        std::shared_ptr<ConnectionGate> gate = nullptr,
                        std::shared_ptr<UpstreamGroup> upstreams = nullptr,
                        RouteMeters meters = {});

  // Binds and listens on the address, then accepts until stopped, starting a relay task for
  // each connection; every line it writes is in the forwarder's span. Returns when the
  // listening socket cannot be set up or the control stops the forwarder, and tells the
  // control that it has ended however it ends. The forwarder must stay alive until then.
  asio::awaitable<void> run() const;

  const logging::Span& span() const { return span_; }
  const Endpoint& listen() const { return listen_; }
  // Shared by every copy of this forwarder.
  const std::shared_ptr<ForwarderControl>& control() const { return control_; }

 private:
  Forwarder(Endpoint listen, Services services, std::shared_ptr<ForwarderControl> control,
            std::shared_ptr<ConnectionGate> gate);

  asio::awaitable<void> listen_and_accept() const;

  // The span of the forwarder's own lines, as it started: a retarget changes only its clients'.
  logging::Span span_;
  Endpoint listen_;
  Services services_;
  std::shared_ptr<ForwarderControl> control_;
  std::shared_ptr<ConnectionGate> gate_;
};

// Runs every forwarder's run() concurrently on the calling coroutine's executor (a strand, so
// that no two accept loops run in parallel) and completes when all of them have completed.
asio::awaitable<void> run_forwarders(std::vector<Forwarder> forwarders);

}  // namespace vantor::proxy

// The UDP forwarder: one datagram socket for one resolved listen address, bound when it runs
// and handed to a ListenRelay on one of the run time's workers, where it and all its sessions
// stay. Like Forwarder, an immutable value whose control lets a reload stop it (which ends its
// sessions) or send its new sessions elsewhere; sessions already open keep their upstream.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "proxy/forwarder/forwarder.h"
#include "proxy/udp/counters.h"
#include "proxy/udp/listen_relay.h"

namespace vantor::proxy::udp {

class Udp {
 public:
  // Copies `connect` and creates the forwarder's "UDP" span. Sessions choose among `upstreams`
  // (`connect` alone when null). No I/O; cannot fail.
  static Udp make(Endpoint listen, std::string connect, Services services, ClientPolicy policy,
                  Limits limits, std::shared_ptr<UpstreamGroup> upstreams = nullptr);

  // Binds the address and starts its relay, all its lines in the forwarder's span, and tells
  // the control when it has tried. Completes once the relay runs, or when the address cannot be
  // bound; the relay then runs on by itself until stopped or until the run time shuts down.
  asio::awaitable<void> run() const;

  const logging::Span& span() const { return span_; }
  const Endpoint& listen() const { return listen_; }
  const std::shared_ptr<ForwarderControl>& control() const { return control_; }
  // What the forwarder's socket and sessions count, for a metrics scrape; from any thread.
  std::shared_ptr<const Counters> counters() const { return counters_; }

 private:
  Udp(Endpoint listen, Services services, Limits limits, std::shared_ptr<ForwarderControl> control);
  asio::awaitable<void> run_internal() const;

  logging::Span span_;
  Endpoint listen_;
  Services services_;
  Limits limits_;
  std::shared_ptr<ForwarderControl> control_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace vantor::proxy::udp

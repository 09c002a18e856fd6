// The UDP forwarder of one resolved listen address: its datagram sockets, bound when it runs,
// each handed to a ListenRelay on a worker of the run time, where it and all its sessions stay.
// Where the system can share an address among sockets (Linux) and there are several workers,
// each worker gets a socket of the address, and the system hands each client to one of them by
// a hash of its address and port; elsewhere the address has one socket, on the next worker in
// turn. The sockets share the entry's session limit, each an equal part. Like Forwarder, an
// immutable value whose control lets a reload stop it (which ends its sessions) or send its new
// sessions elsewhere; sessions already open keep their upstream.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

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

  // Binds the address and starts its relays, all its lines in the forwarder's span, and tells
  // the control when it has tried. Completes once the relay runs, or when the address cannot be
  // bound; the relay then runs on by itself until stopped or until the run time shuts down.
  asio::awaitable<void> run() const;

  const logging::Span& span() const { return span_; }
  const Endpoint& listen() const { return listen_; }
  const std::shared_ptr<ForwarderControl>& control() const { return control_; }
  // What each of the forwarder's sockets and its sessions count, for a metrics scrape, which
  // sums them; from any thread.
  std::vector<std::shared_ptr<const Counters>> counters() const;

 private:
  Udp(Endpoint listen, Services services, Limits limits, std::shared_ptr<ForwarderControl> control);
  asio::awaitable<void> run_internal() const;

  logging::Span span_;
  Endpoint listen_;
  Services services_;
  Limits limits_;
  std::shared_ptr<ForwarderControl> control_;
  std::vector<std::shared_ptr<Counters>> counters_;  // one per socket
};

}  // namespace vantor::proxy::udp

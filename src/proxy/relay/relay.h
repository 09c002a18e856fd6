// The relay of one accepted connection: connect upstream, copy both ways with half-close
// passed on, log the outcome. Each connection's coroutines run on an executor that one thread
// runs at a time (a worker's own, or a strand), so its two directions share the sockets
// without locks.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "logging/log.h"
#include "proxy/accept_pause.h"
#include "proxy/address.h"
#include "proxy/engine/engine.h"
#include "proxy/limits/copy_limits.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/meter.h"
#include "proxy/relay/proxy_header.h"
#include "proxy/socket.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy {

// What a forwarder shares, read-only, with all its connections.
struct Route {
  Endpoint listen;          // the configured listen address (not the bound one)
  std::string listen_text;  // `listen` in the text form of log lines
  std::string connect;      // the upstream text as written in the configuration
  // The PROXY protocol header the upstream receives before any byte of the client.
  HeaderVersion header = HeaderVersion::none;
  // The entry's upstreams and what is known of them; never null. For one upstream, its
  // address is `connect`.
  std::shared_ptr<UpstreamGroup> upstreams;
  // The pause of the listening socket, which a client that cannot get its upstream socket for
  // want of descriptors starts and waits in (accept_pause.h).
  std::shared_ptr<AcceptPause> pause = std::make_shared<AcceptPause>();
  RouteMeters meters{};  // what its connections count
  // What the copy allows, and the time-outs as written, for the line that says why one ended.
  CopyLimits limits{};
  std::string idle_text{};
  std::string half_close_text{};
};

// The task of one accepted connection. Runs inside `span` (the connection's "handler" span)
// on the executor of `downstream`, which must be a strand or run by one thread only. `pool`
// runs name lookups and must outlive the task's executor. Errors are logged, never returned.
// `local`, when given, is the address the client connected to, which the route's PROXY header
// then tells in place of the downstream socket's own (a balancer's header told both).
asio::awaitable<void> relay_connection(Socket downstream, Endpoint peer,
                                       std::shared_ptr<const Route> route, BlockingPool* pool,
                                       logging::Span span, std::optional<Endpoint> local = {});

// The task of a connection that the relay engine of the calling coroutine's io_context
// accepted, for a route without a PROXY header, as relay_connection() does for one that the
// run time accepted. The engine connects the upstream and copies (copy.h: its ways).
asio::awaitable<void> relay_accepted(EngineSocket downstream, Endpoint peer,
                                     std::shared_ptr<const Route> route, BlockingPool* pool,
                                     logging::Span span);

}  // namespace vantor::proxy

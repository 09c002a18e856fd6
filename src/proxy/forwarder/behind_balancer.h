// The clients of an entry that sits behind load balancers (`accept_proxy_protocol`): only the
// balancers it lists may connect, each connection begins with a PROXY header, and the client
// that the header names is the client from then on, for the allow and deny lists, the log
// lines and the PROXY header sent upstream. Part of the forwarder; runs on the executor of the
// connection, which one thread runs at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "logging/log.h"
#include "proxy/forwarder/control.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/relay/relay.h"

namespace vantor::proxy {

// Whether `target` lists `sender`, whose connection it has just accepted, among the balancers
// it takes PROXY headers from. Any other sender is refused: a client cannot pass itself off as
// another by sending a header of its own. A refusal is logged at DEBUG and counted.
bool listed_balancer(const Endpoint& sender, const Target& target);

// The task of a connection from a listed balancer at `sender`: reads its header (whole within
// kHeaderDeadline), judges the client it names by the allow and deny lists of `target`, and
// then relays the connection for that client as relay_connection() does, with the client's
// bytes after the header as its first. A header that is missing, malformed, too long,
// truncated or late closes the connection, logged at DEBUG and counted with its reason. A v2
// LOCAL header (a balancer's health check), or one that names no IP addresses, leaves the
// connection's own addresses in place. Runs inside `span`, the connection's "handler" span.
asio::awaitable<void> relay_behind_balancer(Socket connection, Endpoint sender,
                                            std::shared_ptr<const Target> target,
                                            BlockingPool* pool, logging::Span span);

}  // namespace vantor::proxy

// What the forwarder's two ways of accepting share: the accept loops of the run time
// (tcp.cc) and the relay engines' accepts (tcp_engines.cc), and with them the connections that
// come through a balancer (behind_balancer.cc). Used by those three files only.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "proxy/address.h"
#include "proxy/forwarder/forwarder.h"
#include "proxy/lookup/blocking_pool.h"

namespace vantor::proxy::forwarder {

inline constexpr std::string_view kTarget = "vantor::proxy";

using Acceptor = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<
    asio::ip::tcp::acceptor>;
using Timer =
    asio::experimental::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<asio::steady_timer>;

// What every accept loop of one forwarder shares.
struct Accepting {
  std::shared_ptr<ForwarderControl> control;
  BlockingPool* pool;
  std::shared_ptr<ConnectionGate> gate;  // none: connections are neither counted nor limited
};

// Runs `relay` holding `place` in its entry's gate until it ends.
asio::awaitable<void> holding(GatePlace place, asio::awaitable<void> relay);

// Whether `target` takes the connection it has just accepted from `peer`: behind a balancer,
// whether `peer` is a listed balancer; otherwise whether it serves the client. A refusal is
// logged and counted.
bool admitted(const Endpoint& peer, const Target& target);
// Whether the allow and deny lists of `target` serve the client at `peer`, logging and
// counting a refusal.
bool serves(const Endpoint& peer, const Target& target);
void log_accepted(const Endpoint& peer, const Target& target);
void log_no_delay_failure(const std::error_code& ec, const Target& target);
void log_accept_failure(const std::error_code& ec, const Target& target);

// Hands the listening socket over to the relay engine of every worker, each of which then
// accepts from it for itself, until the forwarder of `with` stops, which also ends `forever`.
// False, with `acceptor` untouched, where a worker has no engine or the socket does not keep
// urgent data in line, which the engines count on.
bool accept_on_engines(Acceptor& acceptor, const Accepting& with,
                       const std::vector<asio::any_io_executor>& workers,
                       const std::shared_ptr<Timer>& forever);

}  // namespace vantor::proxy::forwarder

// What the forwarder's two ways of accepting share: the run time's accept loops
// (accept_loops.cc) and the relay engines' accepts (engine_handoff.cc), the admission of each
// client (admission.cc), and with them the connections that come through a balancer
// (behind_balancer.cc). Used by the files of this folder only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "proxy/address.h"
#include "proxy/forwarder/control.h"
#include "proxy/limits/connection_gate.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/socket.h"

namespace vantor::proxy::forwarder {

inline constexpr std::string_view kTarget = "vantor::proxy";

// Clients a listening socket keeps in its queue while none is accepted.
inline constexpr int kBacklog = 1024;

// What every accept loop of one forwarder shares.
struct Accepting {
  std::shared_ptr<ForwarderControl> control;
  BlockingPool* pool;
  std::shared_ptr<ConnectionGate> gate;  // none: connections are neither counted nor limited
};

// Runs `relay` holding `place` in its entry's gate until it ends.
asio::awaitable<void> holding(GatePlace place, asio::awaitable<void> relay);

// Admission (admission.cc).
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

// The run time's accept loops (accept_loops.cc).
// Accepts on `acceptor` until its forwarder is stopped, starting a relay task for each
// connection on the next of `workers` in turn (each run by one thread, which serialises a
// connection's work by itself), or, when there are none, on a strand of its own.
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Accepting with,
                                  std::vector<asio::any_io_executor> workers);
// The closer of `acceptor` for its forwarder's control, whose clients are relayed as `with`
// and `workers` say. It holds the socket weakly: the accept loop alone owns it, and the run
// time still decides where and when it is destroyed. It holds the control weakly too, which
// holds the closer until it is called.
ForwarderControl::Closer closer_of(const std::shared_ptr<Acceptor>& acceptor, const Accepting& with,
                                   std::vector<asio::any_io_executor> workers);
// Where the listening socket can be shared, every worker but the first accepts from a copy of
// its own, in a loop started here, so a connection starts and stays on the thread that
// accepted it. The workers that the loop on `listening` deals its connections out to in turn:
// the first alone, or all where the socket cannot be shared; none when the forwarder was
// stopped meanwhile. `listen` and `span` are the forwarder's.
std::optional<std::vector<asio::any_io_executor>> accept_on_copies(
    const std::shared_ptr<Acceptor>& listening, const Accepting& with,
    const std::vector<asio::any_io_executor>& workers, const Endpoint& listen,
    const logging::Span& span);

// The relay engines' accepts (engine_handoff.cc).
// Hands the listening socket over to the relay engine of every worker, each of which then
// accepts from it for itself, until the forwarder of `with` stops, which also ends
// `stop_wait`, the wait of the forwarder's task. False, with `acceptor` untouched, where a
// worker has no engine or the socket does not keep urgent data in line, which the engines
// count on.
bool accept_on_engines(Acceptor& acceptor, const Accepting& with,
                       const std::vector<asio::any_io_executor>& workers,
                       const std::shared_ptr<Timer>& stop_wait);

}  // namespace vantor::proxy::forwarder

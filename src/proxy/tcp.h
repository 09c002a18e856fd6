// The forwarder: one listening socket for one resolved listen address, its accept loop, and a
// relay task per accepted connection. A Tcp is an immutable value; its coroutines run on the
// executor that awaits them, which must be a strand when several run together.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "logging/log.h"
#include "proxy/address.h"
#include "proxy/blocking_pool.h"
#include "proxy/client_policy.h"

namespace vantor::proxy {

// What forwarders need from the run time: the executor of the accept loops, the executors on
// which connections run in turn, each run by one thread only (none: each connection gets a
// strand of its own on `io`), and the pool for the connections' name lookups, which must
// outlive every coroutine on them.
struct Services {
  asio::any_io_executor io;
  BlockingPool* pool;
  std::vector<asio::any_io_executor> connection_io;
};

class Tcp {
 public:
  // Copies `connect` and creates the forwarder's "TCP" span. No I/O; cannot fail. `policy`
  // says which clients are served and what the upstream is told about them.
  static Tcp make(Endpoint listen, std::string connect, Services services,
                  ClientPolicy policy = {});

  // Runs run_internal(), all its events inside the forwarder's span. The forwarder must stay
  // alive until it completes.
  asio::awaitable<void> run() const;

  // Binds and listens on the address, then accepts forever, starting a relay task for each
  // connection. Returns only when the listening socket cannot be set up.
  asio::awaitable<void> run_internal() const;

  const logging::Span& span() const { return span_; }
  const Endpoint& listen() const { return listen_; }

 private:
  Tcp(logging::Span span, std::string connect, Endpoint listen, Services services,
      ClientPolicy policy);

  logging::Span span_;
  std::string connect_;
  Endpoint listen_;
  Services services_;
  ClientPolicy policy_;
};

// True for accept errors that come from a lack of resources (descriptors, buffers, memory),
// which retrying at once cannot cure.
bool is_resource_shortage(const std::error_code& ec);

// Runs every forwarder's run() concurrently on the calling coroutine's executor (a strand, so
// that no two accept loops run in parallel) and completes when all of them have completed.
asio::awaitable<void> run_forwarders(std::vector<Tcp> forwarders);

}  // namespace vantor::proxy

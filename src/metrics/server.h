// The metrics endpoint: HTTP GET and HEAD of /metrics on every address its listen text
// resolves to, served on a thread of its own so that a scrape never delays a relay. A client
// gets at most kMaxRequestHead bytes of buffer and kHeadTimeout to send each request head; at
// most kMaxScrapers are served at once, and the ones past that are closed as they come.
// Made and destroyed on the main sequence's thread.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "metrics/registry.h"
#include "proxy/forwarder/client_policy.h"

namespace vantor::metrics {

inline constexpr std::chrono::seconds kHeadTimeout{5};
// A response that the client does not take in this time ends its connection.
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr int kMaxScrapers = 4;

// What `[metrics]` says: where to listen and whom to serve.
struct Endpoint {
  std::string listen;
  proxy::ClientPolicy policy;

  friend bool operator==(const Endpoint& a, const Endpoint& b);
};

class Server {
 public:
  // Binds every address `at.listen` resolves to and serves `registry`, which must outlive the
  // server, from them. Addresses that cannot be resolved or bound are logged as errors, and
  // the server serves the others (possibly none). Nothing when no thread can be started.
  static std::unique_ptr<Server> start(const Endpoint& at, Registry& registry);

  // Stops serving: the thread is joined and every socket closed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Endpoint& endpoint() const { return at_; }

 private:
  explicit Server(Endpoint at) : at_(std::move(at)) {}

  Endpoint at_;
  asio::io_context io_{1};
  std::thread thread_;
};

}  // namespace vantor::metrics

#include "proxy/upstreams/connect.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <tuple>

#include "proxy/error.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

using Clock = std::chrono::steady_clock;

// The moment the connect to the upstream now tried gives up, by the entry's time limit.
Deadline deadline_of(const Failover& way) {
  const auto limit = way.group().settings().connect_timeout;
  if (limit.count() <= 0) return std::nullopt;
  return Clock::now() + limit;
}

// What a timer that gives up on a connect shares with that connect: the socket while it is
// being connected, and whether the timer closed it.
struct Watch {
  Socket* socket;
  bool fired = false;
};

// Resolves and connects, with `connect`, the upstreams `way` gives in turn, and tells it how
// each went.
template <class S, class Connect>
asio::awaitable<Result<S, std::error_code>> each_upstream(Failover& way, BlockingPool& pool,
                                                          Endpoint peer, logging::Span span,
                                                          Connect connect) {
  std::error_code last = make_error(Errc::no_addresses);
  while (const UpstreamSpec* up = way.next()) {
    auto endpoints = co_await resolve(up->address, pool);
    if (endpoints) {
      way.connecting();  // the lookup is not the upstream's connect
      auto connecting = connect(std::move(*endpoints), deadline_of(way));
      auto s = co_await std::move(connecting);
      if (s) {
        way.connected(span);
        log_chosen(way, peer, span);
        co_return std::move(*s);
      }
      last = s.error();
    } else {
      last = endpoints.error();
    }
    // A shortage of this machine's own descriptors or memory says nothing of the upstream.
    if (!is_resource_shortage(last)) way.failed(last, span);
  }
  co_return Err{last};
}

}  // namespace

// An entry with one upstream says where its clients go in its lines already.
void log_chosen(const Failover& way, const Endpoint& peer, const logging::Span& span) {
  if (way.group().size() > 1 && logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, span, "Downstream {} goes to upstream {}",
                 to_text(peer), way.current()->spec.address);
  }
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

asio::awaitable<std::error_code> connect_within(Socket& s, const Endpoint& to,
                                                Clock::time_point deadline) {
  auto watch = std::make_shared<Watch>(Watch{&s});
  asio::steady_timer timer(s.get_executor(), deadline);
  // The socket and the timer share one executor that one thread runs at a time: the close
  // cannot race the connect's own completion, and the watch says which came first.
  timer.async_wait([watch](std::error_code ec) {
    if (ec || watch->socket == nullptr) return;
    watch->fired = true;
    std::error_code ignored;
    watch->socket->close(ignored);
  });
  auto [err] = co_await s.async_connect(to);
  watch->socket = nullptr;
  timer.cancel();
  if (watch->fired) co_return make_error(Errc::timed_out);
  co_return err;
}

asio::awaitable<Result<Socket, std::error_code>> connect_any(Endpoints endpoints, Deadline deadline,
                                                             AcceptPause* pause) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code last = make_error(Errc::no_addresses);
  std::optional<UpstreamWaits> waits;
  if (pause) waits.emplace(*pause);
  for (const Endpoint& e : endpoints) {
    for (;;) {
      if (passed(deadline)) co_return Err{make_error(Errc::timed_out)};
      Socket s(ex);
      std::error_code err;
      s.open(e.protocol(), err);
      if (!err) {
        // Before the peer can send anything: urgent data stays in the stream from the first
        // byte.
        keep_urgent_inline(s);
        if (deadline) {
          auto limited = connect_within(s, e, *deadline);
          err = co_await std::move(limited);
        } else {
          std::tie(err) = co_await s.async_connect(e);
        }
        if (!err) co_return std::move(s);
      }
      last = err;
      if (!waits || !is_resource_shortage(err)) break;
      s.close(err);
      auto waiting = wait_for_resources(*waits);
      if (!co_await std::move(waiting)) break;
    }
  }
  co_return Err{last};
}

asio::awaitable<Result<Socket, std::error_code>> connect_upstream(Failover& way, BlockingPool& pool,
                                                                  Endpoint peer,
                                                                  logging::Span span,
                                                                  AcceptPause* pause) {
  auto connect = [pause](Endpoints endpoints, Deadline deadline) {
    return connect_any(std::move(endpoints), deadline, pause);
  };
  auto trying = each_upstream<Socket>(way, pool, std::move(peer), std::move(span), connect);
  co_return co_await std::move(trying);
}

asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect_upstream(
    RelayEngine& engine, Failover& way, BlockingPool& pool, Endpoint peer, logging::Span span,
    AcceptPause* pause) {
  auto connect = [&engine, pause](Endpoints endpoints, Deadline deadline) {
    return engine_connect_any(engine, std::move(endpoints), pause, deadline);
  };
  auto trying = each_upstream<EngineSocket>(way, pool, std::move(peer), std::move(span), connect);
  co_return co_await std::move(trying);
}

}  // namespace vantor::proxy

#include "proxy/relay/relay.h"

#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "proxy/copy/copy.h"
#include "proxy/engine/engine.h"
#include "proxy/error.h"
#include "proxy/lookup/resolve.h"
#include "proxy/upstreams/connect.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

void log_connect_failure(const std::error_code& ec, const logging::Span& span) {
  logging::log(logging::Level::Error, kTarget, span, "Could not connect to upstream: {}",
               error_text(ec));
}

// The client's connection could not be taken into the relay (no memory for it, or the poller
// refused it), before any connect began: nothing about the upstream.
void log_relay_failure(const std::error_code& ec, const logging::Span& span) {
  logging::log(logging::Level::Error, kTarget, span, "Could not relay connection: {}",
               error_text(ec));
}

// The lines of a connected upstream; `no_delay` is how switching Nagle off went.
void log_connected(const std::error_code& no_delay, const Route& route, const logging::Span& span) {
  if (no_delay) {
    logging::log(logging::Level::Warn, kTarget, span,
                 "Failed to set TCP_NODELAY on upstream connection: {}", error_text(no_delay));
  }
  logging::log(logging::Level::Debug, kTarget, span, "Proxy {} connected to upstream {}",
               route.listen_text, route.connect);
}

// Sends `route`'s PROXY protocol header for `downstream` to `upstream`, so that it comes
// before any byte of the copy, whichever side speaks first. The error when the client's
// addresses cannot be read or the write fails.
asio::awaitable<std::error_code> send_header(Socket& downstream, Socket& upstream,
                                             const Endpoint& peer,
                                             const std::optional<Endpoint>& told,
                                             const Route& route) {
  std::error_code ec;
  Endpoint local = told ? *told : downstream.local_endpoint(ec);
  if (ec) co_return ec;
  auto header = make_proxy_header(route.header, peer, local);
  auto [err, written] =
      co_await asio::async_write(upstream, asio::buffer(header.bytes.data(), header.size));
  if (!err && written < header.size) err = make_error(Errc::write_zero);
  co_return err;
}

// Way::run_time: connects through the run time, sends the header if there is one, and copies
// as copy_both() chooses: the engine takes the connected sockets over where there is one.
asio::awaitable<std::optional<Result<CopyCounts, std::error_code>>> connect_and_copy(
    Socket& downstream, Failover& way, BlockingPool& pool, const Endpoint& peer,
    const std::optional<Endpoint>& local, const Route& route, const logging::Span& span) {
  auto connecting = connect_upstream(way, pool, peer, span, route.pause.get());
  auto upstream = co_await std::move(connecting);
  if (!upstream) {
    log_connect_failure(upstream.error(), span);
    co_return std::nullopt;
  }
  log_connected(set_no_delay(*upstream), route, span);
  std::optional<Result<CopyCounts, std::error_code>> outcome;
  if (route.header != HeaderVersion::none) {
    if (auto ec = co_await send_header(downstream, *upstream, peer, local, route)) {
      logging::log(logging::Level::Error, kTarget, span,
                   "Could not send the PROXY header to upstream: {}", error_text(ec));
      std::error_code ignored;
      upstream->close(ignored);
      co_return std::nullopt;
    }
  }
  auto copying =
      copy_both(downstream, *upstream, CopyPath::best, route.limits, route.meters.entry.get());
  outcome.emplace(co_await std::move(copying));
  std::error_code ignored;
  upstream->close(ignored);
  co_return outcome;
}

// Why a time-out ended the copy, with the time-out as the configuration writes it.
void log_expiry(Expiry why, const Route& route, const logging::Span& span) {
  if (why == Expiry::idle) {
    logging::log(logging::Level::Debug, kTarget, span, "Timed out: idle for {}", route.idle_text);
  } else if (why == Expiry::half_closed) {
    logging::log(logging::Level::Debug, kTarget, span, "Timed out: half-closed for {}",
                 route.half_close_text);
  }
}

void log_outcome(const Result<CopyCounts, std::error_code>& outcome, const Route& route,
                 const logging::Span& span) {
  if (outcome) {
    log_expiry(outcome->expired, route, span);
    logging::log(logging::Level::Debug, kTarget, span,
                 "Connection closed. Client->Server: {} bytes, Server->Client: {} bytes",
                 outcome->client_to_server, outcome->server_to_client);
  } else {
    logging::log(logging::Level::Debug, kTarget, span, "Connection ended with error: {}",
                 error_text(outcome.error()));
  }
}

// The lines of a copy that has ended, and its outcome's.
void log_finished(const Result<CopyCounts, std::error_code>& outcome, const Endpoint& peer,
                  const Route& route, const logging::Span& span) {
  log_outcome(outcome, route, span);
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, span, "{} -> {} -> {} connections closed",
                 to_text(peer), route.listen_text, route.connect);
  }
}

// Tells the client's way how the engine's connects went, gives the engine the next upstream
// when one failed, writes the lines of a connected upstream, and says how long the client waits
// when its upstream socket cannot be made for want of resources.
class LogConnected final : public ConnectWatch {
 public:
  LogConnected(const Route& route, const logging::Span& span, Failover& way, const Endpoint& peer)
      : route_(route), span_(span), way_(way), peer_(peer), waits_(*route.pause) {}
  void connecting() noexcept override { started = true; }
  void connected(const std::error_code& no_delay) noexcept override {
    told = true;
    try {
      way_.connected(span_);
      log_chosen(way_, peer_, span_);
      log_connected(no_delay, route_, span_);
    } catch (...) {
      // A line that cannot be made for want of memory is lost; the copy goes on.
    }
  }
  // Only for a group whose upstreams need no name lookup (tried_at_once()).
  bool retarget(const std::error_code& ec, Endpoints& targets) noexcept override {
    try {
      // A shortage of this machine's own descriptors or memory says nothing of the upstream.
      if (!is_resource_shortage(ec)) way_.failed(ec, span_);
      if (!way_.next()) return false;
      targets.assign(1, *way_.current()->numeric);
      return true;
    } catch (...) {
      return false;  // out of memory: the client ends as if this was the last upstream
    }
  }
  std::optional<std::chrono::nanoseconds> short_of_resources() noexcept override {
    return waits_.next(AcceptPause::Clock::now());
  }
  bool started = false;
  bool told = false;

 private:
  const Route& route_;
  const logging::Span& span_;
  Failover& way_;
  const Endpoint& peer_;
  UpstreamWaits waits_;
};

// Way::engine_connects: the engine connects the upstreams `way` gives in turn, then copies
// between `downstream` (a Socket&, whose handle it takes, or an EngineSocket) and the one that
// answered, and closes both as the copy ends. Nothing when none could be connected (logged).
template <class Downstream>
asio::awaitable<std::optional<Result<CopyCounts, std::error_code>>> connect_on_engine(
    RelayEngine& engine, Downstream&& downstream, Failover& way, BlockingPool& pool,
    const Endpoint& peer, const Route& route, const logging::Span& span) {
  auto connecting = engine_connect_upstream(engine, way, pool, peer, span, route.pause.get());
  auto upstream = co_await std::move(connecting);
  if (!upstream) {
    log_connect_failure(upstream.error(), span);
    co_return std::nullopt;
  }
  log_connected(upstream->set_no_delay(), route, span);
  auto copying = engine_copy(engine, std::forward<Downstream>(downstream), std::move(*upstream),
                             route.limits, route.meters.entry.get());
  co_return co_await std::move(copying);
}

// Way::engine_whole: the connects, to the next upstream too when one fails, and the copy are
// one operation of the engine.
asio::awaitable<void> relay_whole_on_engine(RelayEngine& engine, EngineSocket downstream,
                                            const Endpoint& peer, const Route& route,
                                            BlockingPool& pool, const logging::Span& span) {
  Failover way(*route.upstreams, peer);
  way.next();
  const UpstreamGroup::Member* first = way.current();
  Lookup endpoints = Endpoints{};
  if (first->numeric) {
    endpoints = Endpoints{*first->numeric};
  } else {
    endpoints = co_await resolve(first->spec.address, pool);
  }
  if (!endpoints) {
    way.failed(endpoints.error(), span);
    co_return log_connect_failure(endpoints.error(), span);
  }
  way.connecting();  // the lookup is not the upstream's connect
  LogConnected watch(route, span, way, peer);
  auto relaying = engine_relay(engine, std::move(downstream), std::move(*endpoints), watch,
                               route.limits, route.meters.entry.get());
  auto outcome = co_await std::move(relaying);
  if (!watch.started) co_return log_relay_failure(outcome.error(), span);
  if (!watch.told) co_return log_connect_failure(outcome.error(), span);
  way.leave();
  log_finished(outcome, peer, route, span);
}

}  // namespace

asio::awaitable<void> relay_connection(Socket downstream, Endpoint peer,
                                       std::shared_ptr<const Route> route, BlockingPool* pool,
                                       logging::Span span, std::optional<Endpoint> local) {
  ConnectionTally tally(route->meters);
  RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
  Failover way(*route->upstreams, peer);
  std::optional<Result<CopyCounts, std::error_code>> outcome;
  // Named first: GCC 12 may destroy a temporary argument of a coroutine call inside co_await
  // twice.
  if (way_for(downstream, engine, route->header != HeaderVersion::none) == Way::engine_connects) {
    auto copying = connect_on_engine(*engine, downstream, way, *pool, peer, *route, span);
    outcome = co_await std::move(copying);
  } else {
    auto copying = connect_and_copy(downstream, way, *pool, peer, local, *route, span);
    outcome = co_await std::move(copying);
  }
  if (outcome) {
    way.leave();
    log_finished(*outcome, peer, *route, span);
  }
  std::error_code ignored;
  downstream.close(ignored);
}

asio::awaitable<void> relay_accepted(EngineSocket downstream, Endpoint peer,
                                     std::shared_ptr<const Route> route, BlockingPool* pool,
                                     logging::Span span) {
  RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
  if (!engine) co_return;  // only an engine hands connections here; this one closes as it goes
  ConnectionTally tally(route->meters);
  const Way chosen = way_for_accepted(route->header != HeaderVersion::none, false,
                                      route->upstreams->tried_at_once());
  if (chosen == Way::engine_whole) {
    auto relaying =
        relay_whole_on_engine(*engine, std::move(downstream), peer, *route, *pool, span);
    co_return co_await std::move(relaying);
  }
  Failover way(*route->upstreams, peer);
  auto copying = connect_on_engine(*engine, std::move(downstream), way, *pool, peer, *route, span);
  auto outcome = co_await std::move(copying);
  if (!outcome) co_return;
  way.leave();
  log_finished(*outcome, peer, *route, span);
}

}  // namespace vantor::proxy

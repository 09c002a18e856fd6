#include "proxy/relay/relay.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "proxy/engine/engine.h"
#include "proxy/error.h"
#include "proxy/portable/copy.h"
#include "proxy/upstreams/connect.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

// Urgent data then arrives in its place in the stream, and a read takes it like any other
// byte; apart from it, a read would skip it. Should the system refuse, that is what happens.
void keep_urgent_inline(Socket& s) {
  std::error_code ignored;
  s.set_option(asio::socket_base::out_of_band_inline(true), ignored);
}

// The socket non-blocking, as the engine needs it; false when that is refused, and then the
// socket is left as it is. Asio's own operations may have made it so already.
bool make_non_blocking(Socket& s) {
  if (s.native_non_blocking()) return true;
  std::error_code ec;
  s.native_non_blocking(true, ec);
  return !ec;
}

using Timer =
    asio::experimental::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<asio::steady_timer>;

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

// Connects through the run time, sends the header if there is one, and copies on the best
// path: the engine takes the connected sockets over where there is one.
asio::awaitable<std::optional<Result<Counts, std::error_code>>> connect_and_copy(
    Socket& downstream, Failover& way, BlockingPool& pool, const Endpoint& peer,
    const std::optional<Endpoint>& local, const Route& route, const logging::Span& span) {
  auto connecting = connect_upstream(way, pool, peer, span, route.pause.get());
  auto upstream = co_await std::move(connecting);
  if (!upstream) {
    log_connect_failure(upstream.error(), span);
    co_return std::nullopt;
  }
  log_connected(set_no_delay(*upstream), route, span);
  std::optional<Result<Counts, std::error_code>> outcome;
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

void log_outcome(const Result<Counts, std::error_code>& outcome, const Route& route,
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
void log_finished(const Result<Counts, std::error_code>& outcome, const Endpoint& peer,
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

// The relay of a client that the engine accepted, for an entry with several upstreams or a
// connect time limit: the engine connects each upstream tried, then copies.
asio::awaitable<void> relay_accepted_failover(RelayEngine& engine, EngineSocket downstream,
                                              Endpoint peer, std::shared_ptr<const Route> route,
                                              BlockingPool* pool, logging::Span span) {
  Failover way(*route->upstreams, peer);
  auto connecting = engine_connect_upstream(engine, way, *pool, peer, span, route->pause.get());
  auto upstream = co_await std::move(connecting);
  if (!upstream) co_return log_connect_failure(upstream.error(), span);
  log_connected(upstream->set_no_delay(), *route, span);
  auto copying = engine_copy(engine, std::move(downstream), std::move(*upstream), route->limits,
                             route->meters.entry.get());
  auto outcome = co_await std::move(copying);
  way.leave();
  log_finished(outcome, peer, *route, span);
}

}  // namespace

std::error_code set_no_delay(Socket& s) {
  std::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  return ec;
}

asio::awaitable<bool> wait_for_resources(UpstreamWaits& waits) {
  auto wait = waits.next(AcceptPause::Clock::now());
  if (!wait) co_return false;
  Timer pause(co_await asio::this_coro::executor, *wait);
  co_await pause.async_wait();
  co_return true;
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

asio::awaitable<Result<Counts, std::error_code>> copy_both(Socket& downstream, Socket& upstream,
                                                           CopyPath path, CopyLimits limits,
                                                           EntryMeter* meter) {
  if (path != CopyPath::buffers) {
    auto ex = co_await asio::this_coro::executor;
    RelayEngine* engine = relay_engine(ex);
    if (engine && make_non_blocking(downstream) && make_non_blocking(upstream)) {
      co_return co_await engine_copy(*engine, downstream, upstream, path == CopyPath::best, limits,
                                     meter);
    }
  }
  keep_urgent_inline(downstream);
  keep_urgent_inline(upstream);
  co_return co_await portable_copy(downstream, upstream, limits, meter);
}

asio::awaitable<void> relay_connection(Socket downstream, Endpoint peer,
                                       std::shared_ptr<const Route> route, BlockingPool* pool,
                                       logging::Span span, std::optional<Endpoint> local) {
  ConnectionTally tally(route->meters);
  auto ex = co_await asio::this_coro::executor;
  RelayEngine* engine = relay_engine(ex);
  Failover way(*route->upstreams, peer);
  std::optional<Result<Counts, std::error_code>> outcome;
  std::error_code ignored;
  // The engine's own connect hands over a socket that Asio cannot write the header to; with a
  // header, the connection is made through the run time and then copied on the engine.
  if (engine && route->header == HeaderVersion::none && make_non_blocking(downstream)) {
    // Named first: GCC 12 may destroy a temporary argument of a coroutine call inside
    // co_await twice.
    auto connecting = engine_connect_upstream(*engine, way, *pool, peer, span, route->pause.get());
    auto upstream = co_await std::move(connecting);
    if (!upstream) co_return log_connect_failure(upstream.error(), span);
    log_connected(upstream->set_no_delay(), *route, span);
    // The engine closes both connections as the copy ends.
    auto copying = engine_copy(*engine, downstream, std::move(*upstream), route->limits,
                               route->meters.entry.get());
    outcome.emplace(co_await std::move(copying));
  } else {
    auto copying = connect_and_copy(downstream, way, *pool, peer, local, *route, span);
    outcome = co_await std::move(copying);
    if (!outcome) {
      downstream.close(ignored);
      co_return;
    }
  }
  way.leave();
  log_finished(*outcome, peer, *route, span);
  downstream.close(ignored);
}

asio::awaitable<void> relay_accepted(EngineSocket downstream, Endpoint peer,
                                     std::shared_ptr<const Route> route, BlockingPool* pool,
                                     logging::Span span) {
  RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
  if (!engine) co_return;  // only an engine hands connections here; this one closes as it goes
  ConnectionTally tally(route->meters);
  if (!route->upstreams->tried_at_once()) {
    auto relaying =
        relay_accepted_failover(*engine, std::move(downstream), peer, route, pool, std::move(span));
    co_return co_await std::move(relaying);
  }
  // The connects, to the next upstream too when one fails, and the copy are one operation of
  // the engine.
  Failover way(*route->upstreams, peer);
  way.next();
  const UpstreamGroup::Member* first = way.current();
  Lookup endpoints = Endpoints{};
  if (first->numeric) {
    endpoints = Endpoints{*first->numeric};
  } else {
    endpoints = co_await resolve(first->spec.address, *pool);
  }
  if (!endpoints) {
    way.failed(endpoints.error(), span);
    co_return log_connect_failure(endpoints.error(), span);
  }
  way.connecting();  // the lookup is not the upstream's connect
  LogConnected watch(*route, span, way, peer);
  auto relaying = engine_relay(*engine, std::move(downstream), std::move(*endpoints), watch,
                               route->limits, route->meters.entry.get());
  auto outcome = co_await std::move(relaying);
  if (!watch.started) co_return log_relay_failure(outcome.error(), span);
  if (!watch.told) co_return log_connect_failure(outcome.error(), span);
  way.leave();
  log_finished(outcome, peer, *route, span);
}

}  // namespace vantor::proxy

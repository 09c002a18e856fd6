#include "proxy/relay.h"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "platform/platform.h"
#include "proxy/error.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

// What both directions of one connection's copy share.
struct CopyState {
  Counts counts;
  std::error_code failure;  // the first error of either direction
};

// Records the first error and closes both sockets, so that the other direction's pending
// operation ends at once instead of waiting for its peer.
void fail(Socket& a, Socket& b, std::error_code ec, std::error_code& failure) {
  if (!failure) failure = ec;
  std::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Passes the end of `from`'s stream on to `to`.
void pass_end_on(Socket& from, Socket& to, std::error_code& failure) {
  std::error_code ec;
  to.shutdown(Socket::shutdown_send, ec);
  // The peer may have gone already; its end of stream then needs no passing on.
  if (ec && ec != asio::error::not_connected) fail(from, to, ec, failure);
}

// Copies `from` to `to` through a buffer of the pump's own until `from` ends its stream, then
// half-closes `to`. The portable path; the buffer lives in the coroutine's frame, so it exists
// only while copying.
asio::awaitable<void> pump(Socket& from, Socket& to, std::uint64_t& moved,
                           std::error_code& failure) {
  std::array<char, kRelayChunk> chunk;
  for (;;) {
    auto [read_err, n] = co_await from.async_read_some(asio::buffer(chunk));
    if (read_err == asio::error::eof) break;
    if (read_err) {
      fail(from, to, read_err, failure);
      co_return;
    }
    auto [write_err, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), n));
    moved += written;
    // async_write stops without an error when the destination takes zero bytes.
    if (!write_err && written < n) write_err = make_error(Errc::write_zero);
    if (write_err) {
      fail(from, to, write_err, failure);
      co_return;
    }
  }
  pass_end_on(from, to, failure);
}

std::error_code os_error(platform::OsError e) { return {e.code, asio::system_category()}; }

platform::NativeSocket native(Socket& s) {
  // Read at every call: a closed socket gives an invalid handle, never a reused one.
  return static_cast<platform::NativeSocket>(s.native_handle());
}

// Like pump(), but the bytes move through a kernel pipe and never enter the program. Each
// step tries the system call first and waits for readiness only when it would block, or
// when the last read took less than it could (the socket had nothing more then). What one
// read took is written out completely before the next read, as in pump().
asio::awaitable<void> splice_pump(Socket& from, Socket& to, platform::Splicer& pipe,
                                  std::uint64_t& moved, std::error_code& failure) {
  bool wait_first = false;
  for (;;) {
    if (wait_first) {
      auto [err] = co_await from.async_wait(Socket::wait_read);
      if (err) {
        fail(from, to, err, failure);
        co_return;
      }
    }
    auto taken = pipe.fill(native(from));
    wait_first = !taken || *taken < pipe.capacity();
    if (!taken && platform::Splicer::would_block(taken.error())) continue;
    if (!taken) {
      fail(from, to, os_error(taken.error()), failure);
      co_return;
    }
    if (*taken == 0) break;
    while (pipe.held() > 0) {
      auto given = pipe.drain(native(to));
      if (given && *given > 0) {
        moved += *given;
        continue;
      }
      std::error_code err = given ? make_error(Errc::write_zero) : os_error(given.error());
      if (!given && platform::Splicer::would_block(given.error())) {
        std::tie(err) = co_await to.async_wait(Socket::wait_write);
      }
      if (err) {
        fail(from, to, err, failure);
        co_return;
      }
    }
  }
  pass_end_on(from, to, failure);
}

// Both directions through kernel pipes, when the system has them and both sockets can be
// made non-blocking for the system calls. Elsewhere the sockets are left as they are.
std::optional<std::pair<platform::Splicer, platform::Splicer>> make_splicers(Socket& a, Socket& b) {
  auto first = platform::Splicer::make(kRelayChunk);
  if (!first) return std::nullopt;
  auto second = platform::Splicer::make(kRelayChunk);
  if (!second) return std::nullopt;
  std::error_code ec;
  a.non_blocking(true, ec);
  if (!ec) b.non_blocking(true, ec);
  if (ec) return std::nullopt;
  return std::pair{std::move(*first), std::move(*second)};
}

asio::awaitable<Result<Socket, std::error_code>> connect_upstream(std::string connect,
                                                                  BlockingPool& pool) {
  auto endpoints = co_await resolve(std::move(connect), pool);
  if (!endpoints) co_return Err{endpoints.error()};
  co_return co_await connect_any(std::move(*endpoints));
}

void log_outcome(const Result<Counts, std::error_code>& outcome, const logging::Span& span) {
  if (outcome) {
    logging::log(logging::Level::Debug, kTarget, span,
                 "Connection closed. Client->Server: {} bytes, Server->Client: {} bytes",
                 outcome->client_to_server, outcome->server_to_client);
  } else {
    logging::log(logging::Level::Debug, kTarget, span, "Connection ended with error: {}",
                 error_text(outcome.error()));
  }
}

}  // namespace

std::error_code set_no_delay(Socket& s) {
  std::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  return ec;
}

asio::awaitable<Result<Socket, std::error_code>> connect_any(Endpoints endpoints) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code last = make_error(Errc::no_addresses);
  for (const Endpoint& e : endpoints) {
    Socket s(ex);
    auto [err] = co_await s.async_connect(e);
    if (!err) co_return std::move(s);
    last = err;
  }
  co_return Err{last};
}

asio::awaitable<Result<Counts, std::error_code>> copy_both(Socket& downstream, Socket& upstream,
                                                           CopyPath path) {
  using namespace asio::experimental::awaitable_operators;
  CopyState s;
  std::optional<std::pair<platform::Splicer, platform::Splicer>> pipes;
  if (path == CopyPath::best) pipes = make_splicers(downstream, upstream);
  // Named first: GCC 12 may destroy a temporary argument of a coroutine call inside co_await
  // twice.
  if (pipes) {
    auto to_server =
        splice_pump(downstream, upstream, pipes->first, s.counts.client_to_server, s.failure);
    auto to_client =
        splice_pump(upstream, downstream, pipes->second, s.counts.server_to_client, s.failure);
    co_await (std::move(to_server) && std::move(to_client));
  } else {
    auto to_server = pump(downstream, upstream, s.counts.client_to_server, s.failure);
    auto to_client = pump(upstream, downstream, s.counts.server_to_client, s.failure);
    co_await (std::move(to_server) && std::move(to_client));
  }
  if (s.failure) co_return Err{s.failure};
  co_return s.counts;
}

asio::awaitable<void> relay_connection(Socket downstream, Endpoint peer,
                                       std::shared_ptr<const Route> route, BlockingPool* pool,
                                       logging::Span span) {
  auto upstream = co_await connect_upstream(route->connect, *pool);
  if (!upstream) {
    logging::log(logging::Level::Error, kTarget, span, "Could not connect to upstream: {}",
                 error_text(upstream.error()));
    co_return;
  }
  if (auto ec = set_no_delay(*upstream)) {
    logging::log(logging::Level::Warn, kTarget, span,
                 "Failed to set TCP_NODELAY on upstream connection: {}", error_text(ec));
  }
  logging::log(logging::Level::Debug, kTarget, span, "Proxy {} connected to upstream {}",
               route->listen_text, route->connect);
  log_outcome(co_await copy_both(downstream, *upstream), span);
  logging::log(logging::Level::Debug, kTarget, span, "{} -> {} -> {} connections closed",
               to_text(peer), route->listen_text, route->connect);
  std::error_code ignored;
  upstream->close(ignored);
  downstream.close(ignored);
}

}  // namespace vantor::proxy

#include "proxy/relay.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "platform/platform.h"
#include "proxy/error.h"
#include "proxy/spawn.h"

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

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

platform::NativeSocket native(Socket& s) {
  // Read at every call: a closed socket gives an invalid handle, never a reused one.
  return static_cast<platform::NativeSocket>(s.native_handle());
}

// The bytes of one read on this thread until they are written. Nothing awaits between the
// read and the write attempt, so every connection of a worker thread can share it; bytes the
// destination does not take at once move to storage of the direction's own.
thread_local std::array<char, kRelayChunk> t_scratch;

// Not inlined: a coroutine may resume on another thread (a strand's), and the address of a
// thread-local object must then not be carried over from before the suspension.
[[gnu::noinline]] std::array<char, kRelayChunk>& scratch() { return t_scratch; }

// One direction of the readiness path. The sockets are non-blocking: each step tries the
// system call first and waits for readiness only when it would block, or when the last read
// took less than it could (the socket had nothing more then). Short exchanges go through
// the thread's scratch buffer and cost nothing per connection; once a read fills a whole
// chunk, the direction is a bulk transfer and moves on through a kernel pipe, so its bytes
// never enter the program. What one read took is written out completely before the next.
class Direction {
 public:
  Direction(Socket& from, Socket& to, CopyPath path, std::uint64_t& moved, std::error_code& failure)
      : from_(from),
        to_(to),
        moved_(moved),
        failure_(failure),
        pipes_allowed_(path == CopyPath::best) {}

  asio::awaitable<void> run() {
    // The first read goes through the reactor too: it tries at once, and for an upstream
    // that has not answered yet it saves a read that would find nothing.
    bool wait_first = true;
    for (;;) {
      std::error_code err;
      std::size_t n = 0;
      if (wait_first) {
        // The socket was empty: the reactor reads into the direction's own small buffer when
        // bytes arrive. A read that finds less than the buffer holds tells the reactor the
        // socket is drained, so the next one waits for the edge without a system call.
        std::tie(err, n) = co_await from_.async_read_some(asio::buffer(small_));
        if (err == asio::error::eof) break;
        if (err) {
          stop_with(err);
          co_return;
        }
        if (!co_await write_out(small_.data(), n, false)) co_return;
        wait_first = n < small_.size();
        continue;
      }
      n = pipe_ ? fill_pipe(err) : from_.read_some(asio::buffer(scratch()), err);
      if (would_block(err)) {
        wait_first = true;
        continue;
      }
      if (err == asio::error::eof || (!err && n == 0)) break;
      if (err) {
        stop_with(err);
        co_return;
      }
      wait_first = n < kRelayChunk;
      if (pipe_) {
        if (!co_await drain_pipe()) co_return;
      } else {
        if (!co_await write_out(scratch().data(), n, true)) co_return;
        if (n == kRelayChunk && pipes_allowed_) take_pipe();
      }
    }
    pass_end_on(from_, to_, failure_);
  }

 private:
  void stop_with(std::error_code ec) { fail(from_, to_, ec, failure_); }

  // A pipe for the rest of the transfer; none when the system has none or is short of
  // descriptors, and then the direction stays with the scratch buffer.
  void take_pipe() {
    pipe_ = platform::Splicer::make(kRelayChunk);
    pipes_allowed_ = pipe_.has_value();
  }

  std::size_t fill_pipe(std::error_code& err) {
    auto taken = pipe_->fill(native(from_));
    if (!taken) {
      err = os_error(taken.error());
      return 0;
    }
    return *taken;
  }

  asio::awaitable<bool> drain_pipe() {
    while (pipe_->held() > 0) {
      auto given = pipe_->drain(native(to_));
      if (given && *given > 0) {
        moved_ += *given;
        continue;
      }
      std::error_code err = given ? make_error(Errc::write_zero) : os_error(given.error());
      if (!given && platform::Splicer::would_block(given.error())) {
        std::tie(err) = co_await to_.async_wait(Socket::wait_write);
      }
      if (err) {
        stop_with(err);
        co_return false;
      }
    }
    co_return true;
  }

  // Writes `n` bytes at `data` out. What the destination does not take now is written from
  // `data` once it can, or, when `data` is the thread's scratch buffer (`shared`), from the
  // direction's spare buffer (made on first need), as other connections reuse the scratch.
  asio::awaitable<bool> write_out(const char* data, std::size_t n, bool shared) {
    std::error_code err;
    std::size_t written = to_.write_some(asio::buffer(data, n), err);
    if (would_block(err)) err = {};
    if (err) {
      stop_with(err);
      co_return false;
    }
    moved_ += written;
    if (written == n) co_return true;
    const char* rest = data + written;
    if (shared) {
      if (!spare_) spare_ = std::make_unique<std::array<char, kRelayChunk>>();
      std::copy(rest, data + n, spare_->data());
      rest = spare_->data();
    }
    auto [write_err, later] = co_await asio::async_write(to_, asio::buffer(rest, n - written));
    moved_ += later;
    if (!write_err && later < n - written) write_err = make_error(Errc::write_zero);
    if (write_err) {
      stop_with(write_err);
      co_return false;
    }
    co_return true;
  }

  Socket& from_;
  Socket& to_;
  std::uint64_t& moved_;
  std::error_code& failure_;
  bool pipes_allowed_;
  // What a read after a wait takes: enough for a typical request or reply, small enough to
  // keep an idle connection cheap.
  std::array<char, 2048> small_{};
  std::optional<platform::Splicer> pipe_;
  std::unique_ptr<std::array<char, kRelayChunk>> spare_;
};

// Both sockets non-blocking for the readiness path; false when that is refused, and then the
// sockets are left as they are.
bool make_non_blocking(Socket& a, Socket& b) {
  std::error_code ec;
  a.non_blocking(true, ec);
  if (!ec) b.non_blocking(true, ec);
  return !ec;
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
  CopyState s;
  bool readiness = path != CopyPath::buffers && platform::Splicer::supported() &&
                   make_non_blocking(downstream, upstream);
  // Named first: GCC 12 may destroy a temporary argument of a coroutine call inside co_await
  // twice.
  if (readiness) {
    Direction to_server(downstream, upstream, path, s.counts.client_to_server, s.failure);
    Direction to_client(upstream, downstream, path, s.counts.server_to_client, s.failure);
    auto a = to_server.run();
    auto b = to_client.run();
    co_await run_both(std::move(a), std::move(b));
  } else {
    auto to_server = pump(downstream, upstream, s.counts.client_to_server, s.failure);
    auto to_client = pump(upstream, downstream, s.counts.server_to_client, s.failure);
    co_await run_both(std::move(to_server), std::move(to_client));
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
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, span, "{} -> {} -> {} connections closed",
                 to_text(peer), route->listen_text, route->connect);
  }
  std::error_code ignored;
  upstream->close(ignored);
  downstream.close(ignored);
}

}  // namespace vantor::proxy

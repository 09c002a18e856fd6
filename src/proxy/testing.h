// Helpers for the proxy tests: a loopback network with its own io_context and blocking pool,
// and small coroutines that play clients and servers. Single-threaded: run() drives it all.
#pragma once

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "proxy/blocking_pool.h"
#include "proxy/relay.h"
#include "proxy/spawn.h"

namespace vantor::proxy::testing {

using Acceptor = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<
    asio::ip::tcp::acceptor>;

inline const Endpoint kLoopback{asio::ip::make_address_v4("127.0.0.1"), 0};

// The system's text for an error code that Asio names.
inline std::string os_text(int code) { return platform::error_text(platform::OsError{code}); }

struct Net {
  BlockingPool pool{4};  // declared first: outlives the io_context's coroutines
  asio::io_context io;

  ~Net() { pool.shutdown(); }

  // A listening socket on 127.0.0.1 with a port chosen by the system. Without address reuse,
  // which on Windows would let another socket bind the same port.
  Acceptor listen() { return Acceptor(io, kLoopback, /*reuse_addr=*/false); }

  // A port on 127.0.0.1 where nothing listens (bound once, then released).
  std::uint16_t closed_port() {
    auto a = listen();
    return a.local_endpoint().port();
  }

  void spawn(asio::awaitable<void> task) { proxy::spawn(io.get_executor(), std::move(task)); }

  // Runs until every task has ended; false when that takes more than five seconds.
  bool run() {
    io.run_for(std::chrono::seconds(5));
    return io.stopped();
  }

  // Runs until `done()` holds, while tasks go on; false when that takes more than five
  // seconds or every task ends first.
  template <class Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (io.stopped() || std::chrono::steady_clock::now() >= deadline) return false;
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }
};

// Reads until end of stream; the error when the stream fails instead.
inline asio::awaitable<std::error_code> read_to_end(Socket& s, std::string& out) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [err, n] = co_await s.async_read_some(asio::buffer(buf));
    out.append(buf.data(), n);
    if (err == asio::error::eof) co_return std::error_code{};
    if (err) co_return err;
  }
}

inline asio::awaitable<std::error_code> write_all(Socket& s, std::string_view data) {
  auto [err, n] = co_await asio::async_write(s, asio::buffer(data));
  co_return err;
}

// Where relay_accepted() runs a connection: on the io_context, as a worker does (so on the
// relay engine where the system has one), or on a strand of it, where no engine serves and
// the relay takes its portable path on every system.
enum class RelayOn { worker, strand };

// Accepts `count` connections on `a` and relays each to `connect`, like a forwarder does, in
// the spans "TCP" and "handler".
inline asio::awaitable<void> relay_accepted(Acceptor a, std::string connect, BlockingPool* pool,
                                            RelayOn on = RelayOn::worker, int count = 1) {
  Endpoint listen = a.local_endpoint();
  auto tcp_span = logging::Span::make("TCP", {{"listen", to_text(listen)}, {"connect", connect}});
  auto route = std::make_shared<const Route>(Route{listen, to_text(listen), connect});
  auto io = a.get_executor();
  for (int i = 0; i < count; ++i) {
    Socket s(io);
    Endpoint peer;
    auto [err] = co_await a.async_accept(s, peer);
    if (err) co_return;
    auto handler = logging::Span::make("handler", {}, tcp_span);
    auto relaying = relay_connection(std::move(s), peer, route, pool, handler);
    if (on == RelayOn::strand) {
      proxy::spawn(asio::make_strand(io), std::move(relaying), handler);
    } else {
      proxy::spawn(io, std::move(relaying), handler);
    }
  }
}

// Accepts one connection and sends back what it receives until end of stream, then ends its
// own stream.
inline asio::awaitable<void> echo_once(Acceptor a) {
  auto [err, s] = co_await a.async_accept();
  if (err) co_return;
  Socket peer(std::move(s));
  std::array<char, 8192> buf;
  for (;;) {
    auto [read_err, n] = co_await peer.async_read_some(asio::buffer(buf));
    if (read_err) break;
    auto [write_err, m] = co_await asio::async_write(peer, asio::buffer(buf.data(), n));
    if (write_err) co_return;
  }
  std::error_code ignored;
  peer.shutdown(Socket::shutdown_send, ignored);
}

// A byte pattern that a shifted or dropped chunk cannot reproduce.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761U + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace vantor::proxy::testing

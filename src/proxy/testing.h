// Helpers for the proxy tests: a loopback network with its own io_context and blocking pool,
// and small coroutines that play clients and servers. Single-threaded: run() drives it all.
#pragma once

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "proxy/copy/copy.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/relay/relay.h"
#include "proxy/upstreams/connect.h"
#include "proxy/spawn.h"

namespace vantor::proxy::testing {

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

// Worker threads, each running an io_context of its own, as the run time has them.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  explicit Workers(int count) {
    for (int i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& io : contexts) threads.emplace_back([io = io.get()] { io->run(); });
  }
  ~Workers() {
    for (auto& io : contexts) io->stop();
    for (auto& t : threads) t.join();
  }
  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& io : contexts) out.push_back(io->get_executor());
    return out;
  }
};

// The four sockets of one relayed connection: client <-> down (relay) up <-> server.
struct Wires {
  Socket client, down, up, server;
};

// Connects the four sockets of one connection; the relay's on `relay`, the peers' on `peers`.
inline Wires connect_wires(asio::io_context& peers, asio::io_context& relay) {
  Acceptor relay_side(peers, kLoopback, false), server_side(peers, kLoopback, false);
  Socket client(peers), up(relay);
  client.connect(relay_side.local_endpoint());
  up.connect(server_side.local_endpoint());
  Socket down(relay), server(peers);
  relay_side.accept(down);
  server_side.accept(server);
  return {std::move(client), std::move(down), std::move(up), std::move(server)};
}

inline Wires connect_wires(Net& net) { return connect_wires(net.io, net.io); }

// The name of a copy path in the names of parameterised tests.
inline std::string path_name(CopyPath path) {
  switch (path) {
    case CopyPath::best:
      return "Best";
    case CopyPath::no_pipes:
      return "NoPipes";
    case CopyPath::buffers:
      return "Buffers";
  }
  return "Unknown";
}

// Copies between `down` and `up` and keeps the outcome in `out`.
inline asio::awaitable<void> copy_into(Socket* down, Socket* up, CopyPath path,
                                       std::optional<Result<CopyCounts, std::error_code>>* out) {
  auto result = co_await copy_both(*down, *up, path);
  out->emplace(std::move(result));
}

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

// Opens `s`, binds it to `from` (a source address, port 0 for any) and connects it to `to`;
// the first error.
inline asio::awaitable<std::error_code> connect_from(Socket& s, Endpoint from, Endpoint to) {
  std::error_code ec;
  s.open(from.protocol(), ec);
  if (!ec) s.bind(from, ec);
  if (ec) co_return ec;
  auto [err] = co_await s.async_connect(to);
  co_return err;
}

// Sends `data`, half-closes, and reads to the end, both at once.
inline asio::awaitable<void> send_and_read(Socket* s, std::string data, std::string* got) {
  using namespace asio::experimental::awaitable_operators;
  auto send = [](Socket* sock, std::string d) -> asio::awaitable<void> {
    co_await write_all(*sock, d);
    std::error_code ignored;
    sock->shutdown(Socket::shutdown_send, ignored);
  };
  auto sending = send(s, std::move(data));
  auto reading = read_to_end(*s, *got);
  co_await (std::move(sending) && std::move(reading));
}

// Reads to the end, then sends `reply` and closes.
inline asio::awaitable<void> reply_after_end(Socket* s, std::string reply, std::string* got) {
  co_await read_to_end(*s, *got);
  co_await write_all(*s, reply);
  std::error_code ignored;
  s->close(ignored);
}

// Reads nothing for a while, so that the relay's writes towards it block, then reads to the
// end and replies.
inline asio::awaitable<void> read_late(Socket* s, std::string reply, std::string* got) {
  asio::steady_timer pause(s->get_executor(), std::chrono::milliseconds(300));
  co_await pause.async_wait(asio::use_awaitable);
  co_await reply_after_end(s, std::move(reply), got);
}

// Reads to the end into `got`; a failed stream ends the read too.
inline asio::awaitable<void> read_to_end_into(Socket* s, std::string* got) {
  co_await read_to_end(*s, *got);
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
  auto route = std::make_shared<const Route>(Route{listen, to_text(listen), connect,
                                                  HeaderVersion::none,
                                                  UpstreamGroup::single(to_text(listen), connect)});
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

// The descriptors this process has open; nothing where the system does not list them.
inline std::optional<std::size_t> open_descriptors() { return platform::open_descriptor_count(); }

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

// Holds connections through two sockets each and does nothing else: the floor under the
// Windows row of the idle-memory benchmark (bench/compare.py). It accepts clients on
// 127.0.0.1:LISTEN_PORT, connects each to 127.0.0.1:CONNECT_PORT and keeps both sockets open,
// writing one byte to the client once its pair is made so that the benchmark can count the
// pairs. What a held pair costs is what the system (under Wine: Wine) and Asio spend on two
// sockets; the rest of what a connection costs in vantor is the relay's. With --wait, each
// socket also keeps a wait for reading pending, as each direction of the relay does.
//
// Usage: hold_bench LISTEN_PORT CONNECT_PORT [--wait]. Runs until it is killed; one thread.
#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string_view>

#include "proxy/spawn.h"

namespace {

using Token = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
using Socket = Token::as_default_on_t<asio::ip::tcp::socket>;
using Acceptor = Token::as_default_on_t<asio::ip::tcp::acceptor>;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// Every socket held; a deque, so that a wait may keep a reference to its socket.
std::deque<Socket> g_held;

// A plain handler rather than a coroutine: what the wait costs is then Wine's and Asio's alone.
void wait_for_reading(Socket& s) {
  s.async_wait(Socket::wait_read, [](std::error_code) {});
}

asio::awaitable<void> hold_pair(Socket client, std::uint16_t connect_port, bool wait) {
  Socket upstream(client.get_executor());
  if (auto [err] = co_await upstream.async_connect({kLoopback, connect_port}); err) co_return;
  const char held = 'h';
  if (auto [err, n] = co_await asio::async_write(client, asio::buffer(&held, 1)); err) co_return;
  Socket& c = g_held.emplace_back(std::move(client));
  Socket& u = g_held.emplace_back(std::move(upstream));
  if (!wait) co_return;
  wait_for_reading(c);
  wait_for_reading(u);
}

asio::awaitable<void> accept_loop(Acceptor* acceptor, std::uint16_t connect_port, bool wait) {
  for (;;) {
    auto [err, s] = co_await acceptor->async_accept();
    if (err) continue;
    vantor::proxy::spawn(acceptor->get_executor(),
                         hold_pair(Socket(std::move(s)), connect_port, wait));
  }
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t listen_port = 0, connect_port = 0;
  const bool wait = argc == 4 && std::string_view(argv[3]) == "--wait";
  if ((argc != 3 && !wait) || !parse_port(argv[1], listen_port) ||
      !parse_port(argv[2], connect_port)) {
    fmt::print(stderr, "usage: hold_bench LISTEN_PORT CONNECT_PORT [--wait]\n");
    return 2;
  }
  asio::io_context io(1);
  Acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.bind({kLoopback, listen_port}, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) {
    fmt::print(stderr, "hold_bench: cannot listen on port {}: {}\n", listen_port, ec.message());
    return 1;
  }
  vantor::proxy::spawn(io.get_executor(), accept_loop(&acceptor, connect_port, wait));
  io.run();
  return 0;
}

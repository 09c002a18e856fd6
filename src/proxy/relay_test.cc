#include "proxy/relay.h"

#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "proxy/error.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using logging::Level;
using namespace testing;

struct Want {
  Level level;
  std::string message;
};

// Every event of the capture, in order, inside the spans "TCP" and "handler".
void expect_events(const logging::ScopedCapture& capture, const std::vector<Want>& want) {
  auto events = capture.events();
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].level, want[i].level) << i;
    EXPECT_EQ(events[i].target, "vantor::proxy") << i;
    EXPECT_EQ(events[i].message, want[i].message) << i;
    EXPECT_EQ(events[i].span_names, (std::vector<std::string>{"TCP", "handler"})) << i;
  }
}

// What a client saw.
struct Seen {
  Endpoint self;
  std::string received;
  std::error_code error;
  bool done = false;
};

// Sends `request`, half-closes, and reads the reply to its end.
asio::awaitable<void> request_reply(Endpoint to, std::string request, Seen* seen) {
  Socket s(co_await asio::this_coro::executor);
  if (auto [err] = co_await s.async_connect(to); err) co_return;
  seen->self = s.local_endpoint();
  if (!request.empty()) co_await write_all(s, request);
  std::error_code ignored;
  s.shutdown(Socket::shutdown_send, ignored);
  seen->error = co_await read_to_end(s, seen->received);
  seen->done = true;
}

// Sends `data` while reading the echo, so neither direction waits for the other.
asio::awaitable<void> stream_both_ways(Endpoint to, std::string data, Seen* seen) {
  using namespace asio::experimental::awaitable_operators;
  Socket s(co_await asio::this_coro::executor);
  if (auto [err] = co_await s.async_connect(to); err) co_return;
  seen->self = s.local_endpoint();
  auto send = [](Socket& sock, const std::string& d) -> asio::awaitable<void> {
    co_await write_all(sock, d);
    std::error_code ignored;
    sock.shutdown(Socket::shutdown_send, ignored);
  };
  auto sending = send(s, data);
  auto receiving = read_to_end(s, seen->received);
  seen->error = co_await (std::move(sending) && std::move(receiving));
  seen->done = true;
}

// Accepts one connection, reads it to its end, then sends `reply` and closes.
asio::awaitable<void> reply_after_end(Acceptor a, std::string reply, std::string* received) {
  auto [err, s] = co_await a.async_accept();
  if (err) co_return;
  Socket peer(std::move(s));
  co_await read_to_end(peer, *received);
  if (!reply.empty()) co_await write_all(peer, reply);
}

// Accepts one connection, reads its first bytes, then resets it.
asio::awaitable<void> reset_after_read(Acceptor a) {
  auto [err, s] = co_await a.async_accept();
  if (err) co_return;
  Socket peer(std::move(s));
  std::array<char, 16> buf;
  co_await peer.async_read_some(asio::buffer(buf));
  std::error_code ignored;
  peer.set_option(asio::socket_base::linger(true, 0), ignored);
  peer.close(ignored);
}

std::string text(const Endpoint& e) { return to_text(e); }

// The events of a relayed connection: connected, its `outcome` line, then closed.
std::vector<Want> relay_events(const Endpoint& listen, const Endpoint& up, const Endpoint& client,
                               std::string outcome) {
  return {{Level::Debug, fmt::format("Proxy {} connected to upstream {}", text(listen), text(up))},
          {Level::Debug, std::move(outcome)},
          {Level::Debug,
           fmt::format("{} -> {} -> {} connections closed", text(client), text(listen), text(up))}};
}

TEST(Relay, EchoesAndLogsCounts) {
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  auto proxy = net.listen();
  Endpoint up = upstream.local_endpoint(), listen = proxy.local_endpoint();
  Seen seen;
  net.spawn(echo_once(std::move(upstream)));
  net.spawn(relay_accepted(std::move(proxy), text(up), &net.pool));
  net.spawn(request_reply(listen, "ping", &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  EXPECT_FALSE(seen.error);
  EXPECT_EQ(seen.received, "ping");
  expect_events(
      capture, relay_events(listen, up, seen.self,
                            "Connection closed. Client->Server: 4 bytes, Server->Client: 4 bytes"));
}

TEST(Relay, PassesHalfCloseOnAndDeliversTheWholeReply) {
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  auto proxy = net.listen();
  Endpoint up = upstream.local_endpoint(), listen = proxy.local_endpoint();
  const std::string request = pattern(1000, 1), reply = pattern(20000, 2);
  std::string received;
  Seen seen;
  net.spawn(reply_after_end(std::move(upstream), reply, &received));
  net.spawn(relay_accepted(std::move(proxy), text(up), &net.pool));
  net.spawn(request_reply(listen, request, &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(received, request);
  EXPECT_EQ(seen.received, reply);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1].message,
            "Connection closed. Client->Server: 1000 bytes, Server->Client: 20000 bytes");
}

TEST(Relay, ConnectAndCloseCountsZero) {
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  auto proxy = net.listen();
  Endpoint up = upstream.local_endpoint(), listen = proxy.local_endpoint();
  std::string received;
  Seen seen;
  net.spawn(reply_after_end(std::move(upstream), "", &received));
  net.spawn(relay_accepted(std::move(proxy), text(up), &net.pool));
  net.spawn(request_reply(listen, "", &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.received, "");
  expect_events(
      capture, relay_events(listen, up, seen.self,
                            "Connection closed. Client->Server: 0 bytes, Server->Client: 0 bytes"));
}

TEST(Relay, RefusedUpstreamIsLoggedAndClosesTheClient) {
  Net net;
  logging::ScopedCapture capture(Level::Trace);
  auto proxy = net.listen();
  Endpoint listen = proxy.local_endpoint();
  std::string connect = fmt::format("127.0.0.1:{}", net.closed_port());
  Seen seen;
  net.spawn(relay_accepted(std::move(proxy), connect, &net.pool));
  net.spawn(request_reply(listen, "", &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.received, "");
  expect_events(capture, {{Level::Error, "Could not connect to upstream: " +
                                             os_text(asio::error::connection_refused)}});
}

TEST(Relay, ConnectTextWithoutColonIsLogged) {
  Net net;
  logging::ScopedCapture capture(Level::Trace);
  auto proxy = net.listen();
  Endpoint listen = proxy.local_endpoint();
  Seen seen;
  net.spawn(relay_accepted(std::move(proxy), "upstream.example", &net.pool));
  net.spawn(request_reply(listen, "", &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  expect_events(capture, {{Level::Error, "Could not connect to upstream: invalid socket address"}});
}

TEST(Relay, UpstreamResetEndsTheCopyWithTheError) {
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  auto proxy = net.listen();
  Endpoint up = upstream.local_endpoint(), listen = proxy.local_endpoint();
  Seen seen;
  net.spawn(reset_after_read(std::move(upstream)));
  net.spawn(relay_accepted(std::move(proxy), text(up), &net.pool));
  // The client keeps its side open: only the reset can end the connection.
  net.spawn([](Endpoint to, Seen* s) -> asio::awaitable<void> {
    Socket sock(co_await asio::this_coro::executor);
    if (auto [err] = co_await sock.async_connect(to); err) co_return;
    s->self = sock.local_endpoint();
    co_await write_all(sock, "hello");
    s->error = co_await read_to_end(sock, s->received);
    s->done = true;
  }(listen, &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  expect_events(capture, relay_events(listen, up, seen.self,
                                      "Connection ended with error: " +
                                          os_text(asio::error::connection_reset)));
}

TEST(Relay, CarriesManyMebibytesIntact) {
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  auto proxy = net.listen();
  Endpoint up = upstream.local_endpoint(), listen = proxy.local_endpoint();
  const std::string data = pattern(8 << 20, 3);
  Seen seen;
  net.spawn(echo_once(std::move(upstream)));
  net.spawn(relay_accepted(std::move(proxy), text(up), &net.pool));
  net.spawn(stream_both_ways(listen, data, &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  EXPECT_FALSE(seen.error);
  EXPECT_TRUE(seen.received == data) << "received " << seen.received.size() << " bytes";
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1].message,
            "Connection closed. Client->Server: 8388608 bytes, Server->Client: 8388608 bytes");
}

TEST(Relay, LooksUpHostNamesOnTheBlockingPool) {
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  auto proxy = net.listen();
  Endpoint listen = proxy.local_endpoint();
  std::string connect = fmt::format("localhost:{}", upstream.local_endpoint().port());
  Seen seen;
  net.spawn(echo_once(std::move(upstream)));
  net.spawn(relay_accepted(std::move(proxy), connect, &net.pool));
  net.spawn(request_reply(listen, "ping", &seen));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.received, "ping");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].message,
            fmt::format("Proxy {} connected to upstream {}", text(listen), connect));
}

// The outcome of connect_any, kept for the test to read.
asio::awaitable<void> try_connect(Endpoints endpoints,
                                  std::optional<Result<Socket, std::error_code>>* out) {
  *out = co_await connect_any(std::move(endpoints));
}

TEST(ConnectAny, TriesEachAddressInOrder) {
  Net net;
  auto open = net.listen();
  Endpoint refused{kLoopback.address(), net.closed_port()};
  Endpoint accepting = open.local_endpoint();
  std::optional<Result<Socket, std::error_code>> first_refuses, all_refuse, none;
  net.spawn(try_connect({refused, accepting}, &first_refuses));
  net.spawn(try_connect({refused, refused}, &all_refuse));
  net.spawn(try_connect({}, &none));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(first_refuses && all_refuse && none);
  ASSERT_TRUE(first_refuses->has_value());
  EXPECT_EQ((*first_refuses)->remote_endpoint(), accepting);
  ASSERT_FALSE(all_refuse->has_value());
  EXPECT_EQ(all_refuse->error(), asio::error::connection_refused);
  ASSERT_FALSE(none->has_value());
  EXPECT_EQ(error_text(none->error()), "could not resolve to any address");
}

}  // namespace
}  // namespace vantor::proxy

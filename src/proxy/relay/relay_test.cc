#include "proxy/relay/relay.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <functional>
#include <optional>

#include "proxy/engine/engine.h"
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

// Sends `data` and reads to the end without half-closing, so only the upstream can end the
// connection.
asio::awaitable<void> send_and_keep_open(Endpoint to, std::string data, Seen* seen) {
  Socket s(co_await asio::this_coro::executor);
  if (auto [err] = co_await s.async_connect(to); err) co_return;
  seen->self = s.local_endpoint();
  co_await write_all(s, data);
  seen->error = co_await read_to_end(s, seen->received);
  seen->done = true;
}

std::string text(const Endpoint& e) { return to_text(e); }

// The events of a relayed connection: connected, its `outcome` line, then closed.
std::vector<Want> relay_events(const Endpoint& listen, const std::string& connect,
                               const Endpoint& client, std::string outcome) {
  return {{Level::Debug, fmt::format("Proxy {} connected to upstream {}", text(listen), connect)},
          {Level::Debug, std::move(outcome)},
          {Level::Debug,
           fmt::format("{} -> {} -> {} connections closed", text(client), text(listen), connect)}};
}

std::string counts(std::size_t up, std::size_t down) {
  return fmt::format("Connection closed. Client->Server: {} bytes, Server->Client: {} bytes", up,
                     down);
}

enum class Upstream {
  Echo,            // echoes one connection to its end
  ReplyAfterEnd,   // reads to the end, then sends the case's reply and closes
  ResetAfterRead,  // reads the first bytes, then resets
};

enum class Client {
  RequestReply,    // sends the request, half-closes, reads the reply to its end
  StreamBothWays,  // sends while reading, so neither direction waits for the other
  KeepOpen,        // sends the request and never half-closes
};

struct RelayCase {
  const char* name;
  Upstream upstream;
  Client client;
  std::string request;
  std::string reply;    // ReplyAfterEnd only
  bool by_name;         // the connect text names "localhost", looked up on the blocking pool
  std::string outcome;  // the relay's line between "connected" and "closed"
};

// One connection through a relay on loopback, from `c.client` to `c.upstream`: what each end
// received, and every event the relay logged.
void run_relay_case(const RelayCase& c, RelayOn on) {
  SCOPED_TRACE(c.name);
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  auto proxy = net.listen();
  Endpoint up = upstream.local_endpoint(), listen = proxy.local_endpoint();
  std::string connect = c.by_name ? fmt::format("localhost:{}", up.port()) : text(up);
  std::string upstream_received;
  Seen seen;
  switch (c.upstream) {
    case Upstream::Echo:
      net.spawn(echo_once(std::move(upstream)));
      break;
    case Upstream::ReplyAfterEnd:
      net.spawn(reply_after_end(std::move(upstream), c.reply, &upstream_received));
      break;
    case Upstream::ResetAfterRead:
      net.spawn(reset_after_read(std::move(upstream)));
      break;
  }
  net.spawn(relay_accepted(std::move(proxy), connect, &net.pool, on));
  switch (c.client) {
    case Client::RequestReply:
      net.spawn(request_reply(listen, c.request, &seen));
      break;
    case Client::StreamBothWays:
      net.spawn(stream_both_ways(listen, c.request, &seen));
      break;
    case Client::KeepOpen:
      net.spawn(send_and_keep_open(listen, c.request, &seen));
      break;
  }
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(seen.done);
  const std::string& want = c.upstream == Upstream::Echo            ? c.request
                            : c.upstream == Upstream::ReplyAfterEnd ? c.reply
                                                                    : std::string();
  EXPECT_TRUE(seen.received == want)
      << "received " << seen.received.size() << " bytes, want " << want.size();
  // A reset passes on as a reset: the client must not take what it has for the whole reply.
  const std::error_code want_error =
      c.upstream == Upstream::ResetAfterRead ? asio::error::connection_reset : std::error_code{};
  EXPECT_EQ(seen.error, want_error) << seen.error.message();
  if (c.upstream == Upstream::ReplyAfterEnd) {
    EXPECT_TRUE(upstream_received == c.request);
  }
  expect_events(capture, relay_events(listen, connect, seen.self, c.outcome));
}

class Relay : public ::testing::TestWithParam<RelayOn> {};

TEST_P(Relay, CarriesEachConnectionAndLogsItsOutcome) {
  const std::string request = pattern(1000, 1), reply = pattern(20000, 2);
  const std::string mebibytes = pattern(8 << 20, 3);
  const RelayCase kCases[] = {
      {"echo", Upstream::Echo, Client::RequestReply, "ping", "", false, counts(4, 4)},
      {"half-close passed on, whole reply delivered", Upstream::ReplyAfterEnd, Client::RequestReply,
       request, reply, false, counts(1000, 20000)},
      {"connect and close", Upstream::ReplyAfterEnd, Client::RequestReply, "", "", false,
       counts(0, 0)},
      // The client keeps its side open: only the reset can end the connection.
      {"upstream reset", Upstream::ResetAfterRead, Client::KeepOpen, "hello", "", false,
       "Connection ended with error: " + os_text(asio::error::connection_reset)},
      {"many mebibytes both ways at once", Upstream::Echo, Client::StreamBothWays, mebibytes, "",
       false, counts(8 << 20, 8 << 20)},
      {"host name looked up", Upstream::Echo, Client::RequestReply, "ping", "", true, counts(4, 4)},
  };
  for (const RelayCase& c : kCases) run_relay_case(c, GetParam());
}

TEST_P(Relay, UpstreamItCannotReachIsLoggedAndClosesTheClient) {
  struct Case {
    const char* name;
    std::function<std::string(Net&)> connect;
    std::string error;
  };
  const Case kCases[] = {
      {"refused", [](Net& net) { return fmt::format("127.0.0.1:{}", net.closed_port()); },
       os_text(asio::error::connection_refused)},
      {"no colon", [](Net&) { return std::string("upstream.example"); }, "invalid socket address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Net net;
    logging::ScopedCapture capture(Level::Trace);
    auto proxy = net.listen();
    Endpoint listen = proxy.local_endpoint();
    Seen seen;
    net.spawn(relay_accepted(std::move(proxy), c.connect(net), &net.pool, GetParam()));
    net.spawn(request_reply(listen, "", &seen));
    ASSERT_TRUE(net.run());
    ASSERT_TRUE(seen.done);
    EXPECT_EQ(seen.received, "");
    expect_events(capture, {{Level::Error, "Could not connect to upstream: " + c.error}});
  }
}

// A connection that the engine cannot take into its relay (no memory for its record, or a
// poller that refuses the socket) never reached the connect: its line says so, not that the
// upstream could not be reached.
TEST(RelayAccepted, AConnectionTheEngineCannotTakeHasALineOfItsOwn) {
  Net net;
  if (!relay_engine(net.io.get_executor())) GTEST_SKIP() << "no relay engine on this system";
  logging::ScopedCapture capture(Level::Trace);
  auto upstream = net.listen();
  auto proxy = net.listen();
  asio::ip::tcp::socket client(net.io);
  client.connect(proxy.local_endpoint());
  asio::ip::tcp::socket accepted(net.io);
  Endpoint peer;
  proxy.accept(accepted, peer);
  accepted.non_blocking(true);
  const auto handle = static_cast<platform::NativeSocket>(accepted.release());
  const Endpoint listen = proxy.local_endpoint();
  auto route = std::make_shared<const Route>(
      Route{listen, to_text(listen), text(upstream.local_endpoint()), HeaderVersion::none,
            UpstreamGroup::single(to_text(listen), text(upstream.local_endpoint()))});
  auto tcp_span =
      logging::Span::make("TCP", {{"listen", to_text(listen)}, {"connect", route->connect}});
  auto handler = logging::Span::make("handler", {}, tcp_span);
  fail_engine_allocations_for_testing(1);
  net.spawn(relay_accepted(EngineSocket(handle, false), peer, route, &net.pool, handler));
  const bool ran = net.run();
  fail_engine_allocations_for_testing(0);
  ASSERT_TRUE(ran);
  expect_events(capture,
                {{Level::Error, "Could not relay connection: " + os_text(asio::error::no_memory)}});
}

std::string relay_on_name(const ::testing::TestParamInfo<RelayOn>& on) {
  return on.param == RelayOn::strand ? "Portable" : "OnWorker";
}

INSTANTIATE_TEST_SUITE_P(Paths, Relay, ::testing::Values(RelayOn::worker, RelayOn::strand),
                         relay_on_name);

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

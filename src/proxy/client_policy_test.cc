/*
 * Checks the allow and deny decision twice: as a plain function over a table of addresses, then
 * through a running forwarder on loopback sockets. In the second test a client sends "ping"
 * through the forwarder to an echoing upstream, and the reply, the upstream's connection count and
 * the captured log must agree on whether it was served. All of its coroutines share one
 * io_context, which is stopped when the client is done.
 */
#include "proxy/client_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/this_coro.hpp>

#include "proxy/tcp.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

// Malformed text makes make_address throw, so a typing error in a table fails the test instead of
// yielding some other range.
AddressRange range(std::string_view address, unsigned prefix) {
  return {asio::ip::make_address(std::string(address)), prefix};
}

asio::ip::address addr(std::string_view text) { return asio::ip::make_address(std::string(text)); }

using Ranges = std::vector<AddressRange>;

TEST(Admits, AllowThenDeny) {
  struct Case {
    // An absent list and an empty one differ: std::nullopt sets no limit, while Ranges{} holds no
    // address and so refuses every client.
    std::optional<Ranges> allow;
    Ranges deny;
    std::string_view client;
    bool want;
  };
  const Case kCases[] = {
      {std::nullopt, {}, "192.0.2.1", true},
      {std::nullopt, {}, "2001:db8::1", true},
      {Ranges{}, {}, "127.0.0.1", false},  // an empty allow serves nobody
      {Ranges{range("10.0.0.0", 8)}, {}, "10.255.0.1", true},
      {Ranges{range("10.0.0.0", 8)}, {}, "11.0.0.1", false},
      {Ranges{range("10.0.0.0", 8)}, {range("10.0.0.7", 32)}, "10.0.0.7", false},
      {Ranges{range("10.0.0.0", 8)}, {range("10.0.0.7", 32)}, "10.0.0.8", true},
      {std::nullopt, {range("10.0.0.0", 8)}, "10.9.9.9", false},
      {Ranges{range("10.1.0.0", 12)}, {}, "10.15.255.255", true},
      {Ranges{range("10.1.0.0", 12)}, {}, "10.16.0.0", false},
      {Ranges{range("0.0.0.0", 0)}, {}, "203.0.113.9", true},
      {Ranges{range("0.0.0.0", 0)}, {}, "::1", false},  // IPv4 ranges hold no IPv6 client
      {Ranges{range("::", 0)}, {}, "127.0.0.1", false},
      {Ranges{range("2001:db8::", 32)}, {}, "2001:db8:ffff::1", true},
      {Ranges{range("2001:db8::", 33)}, {}, "2001:db8:8000::1", false},
      {Ranges{range("::1", 128)}, {}, "::1", true},
      {Ranges{range("127.0.0.0", 8)}, {}, "::ffff:127.0.0.2", true},  // a mapped client
      {std::nullopt, {range("127.0.0.2", 32)}, "::ffff:127.0.0.2", false},
  };
  for (const Case& c : kCases) {
    ClientPolicy policy{c.allow, c.deny, HeaderVersion::none};
    EXPECT_EQ(admits(policy, addr(c.client)), c.want) << c.client;
  }
}

// A port on `a` where nothing listens (bound once, then released).
std::uint16_t free_port(asio::io_context& io, const asio::ip::address& a) {
  // Port 0 lets the system choose a free port.
  Acceptor probe(io, Endpoint{a, 0}, false);
  return probe.local_endpoint().port();
}

// Connects from `from` to `to`, sends "ping", half-closes and reads to the end; a refused
// client reads nothing, and one that could not connect "not connected".
asio::awaitable<void> ping_from(Endpoint from, Endpoint to, std::string* reply) {
  Socket s(co_await asio::this_coro::executor);
  // A true result is an error. The distinct text keeps a failed connection from passing for a
  // refused client, whose reply is empty.
  if (co_await connect_from(s, from, to)) {
    *reply = "not connected";
    co_return;
  }
  co_await write_all(s, "ping");
  std::error_code ignored;
  s.shutdown(Socket::shutdown_send, ignored);
  co_await read_to_end(s, *reply);
}

// Accepts connections, echoing each, and counts them.
asio::awaitable<void> count_and_echo(Acceptor a, int* accepted) {
  for (;;) {
    auto [err, s] = co_await a.async_accept();
    if (err) co_return;
    ++*accepted;
    Socket peer(std::move(s));
    std::string got;
    // Ends only at the sender's half-close, so the echo shows that the client's end of stream came
    // through the forwarder too.
    co_await read_to_end(peer, got);
    co_await write_all(peer, got);
  }
}

// Stops the loop as soon as the task is over, whatever is still pending there, such as the
// upstream's next accept.
asio::awaitable<void> stop_after(asio::awaitable<void> task, asio::io_context* io) {
  co_await std::move(task);
  io->stop();
}

TEST(Admits, OverRealLoopbackSources) {
  struct Case {
    std::optional<Ranges> allow;
    Ranges deny;
    std::string_view listen;  // the forwarder's address
    std::string_view from;    // the client's source address
    bool served;
  };
  const Case kCases[] = {
      {std::nullopt, {}, "127.0.0.1", "127.0.0.2", true},
      {Ranges{}, {}, "127.0.0.1", "127.0.0.1", false},
      {Ranges{range("127.0.0.1", 32)}, {}, "127.0.0.1", "127.0.0.1", true},
      {Ranges{range("127.0.0.1", 32)}, {}, "127.0.0.1", "127.0.0.2", false},
      {Ranges{range("127.0.0.0", 8)}, {range("127.0.0.2", 32)}, "127.0.0.1", "127.0.0.1", true},
      {Ranges{range("127.0.0.0", 8)}, {range("127.0.0.2", 32)}, "127.0.0.1", "127.0.0.2", false},
      {std::nullopt, {range("127.0.0.0", 30)}, "127.0.0.1", "127.0.0.2", false},
      {Ranges{range("::1", 128)}, {}, "::1", "::1", true},
      {Ranges{range("127.0.0.0", 8)}, {}, "::1", "::1", false},
      {std::nullopt, {range("::", 0)}, "::1", "::1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.from << " to " << c.listen);
    Net net;
    // Refusals are logged at Debug, so a higher capture level would miss them.
    logging::ScopedCapture capture(logging::Level::Debug);
    auto upstream = net.listen();
    // Read before the acceptor is moved into count_and_echo below.
    auto upstream_at = upstream.local_endpoint();
    Endpoint listen{addr(c.listen), free_port(net.io, addr(c.listen))};
    // Without a PROXY header the upstream echoes exactly "ping".
    ClientPolicy policy{c.allow, c.deny, HeaderVersion::none};
    Tcp forwarder =
        Tcp::make(listen, to_text(upstream_at), {net.io.get_executor(), &net.pool, {}}, policy);
    int accepted = 0;
    std::string reply;
    net.spawn(count_and_echo(std::move(upstream), &accepted));
    net.spawn(forwarder.run());
    // Source port 0 fixes the client's address but leaves its port to the system.
    net.spawn(stop_after(ping_from(Endpoint{addr(c.from), 0}, listen, &reply), &net.io));
    net.io.run_for(std::chrono::seconds(5));
    // When the five seconds run out first, run_for returns with the context not stopped, so a hang
    // fails here.
    ASSERT_TRUE(net.io.stopped());
    EXPECT_EQ(reply, c.served ? "ping" : "");
    // Zero shows that a refused client causes no connection to the upstream at all.
    EXPECT_EQ(accepted, c.served ? 1 : 0);
    auto events = capture.events();
    auto refused = std::find_if(events.begin(), events.end(), [](const auto& e) {
      return e.message.find(" refused by ") != std::string::npos;
    });
    if (c.served) {
      EXPECT_EQ(refused, events.end());
      continue;
    }
    ASSERT_NE(refused, events.end());
    EXPECT_EQ(refused->level, logging::Level::Debug);
    // IPv6 addresses are logged in brackets before the port. The port itself varies, so only the
    // start and the end of the message are compared.
    auto client = c.listen == "::1" ? std::string("[::1]") : std::string(c.from);
    EXPECT_TRUE(refused->message.starts_with(fmt::format("Downstream {}:", client)));
    EXPECT_TRUE(
        refused->message.ends_with(" refused by the allow and deny lists of " + to_text(listen)));
  }
}

}  // namespace
}  // namespace vantor::proxy

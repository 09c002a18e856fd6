#include "proxy/forwarder/client_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <span>

#include "proxy/forwarder/forwarder.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

AddressRange range(std::string_view address, unsigned prefix) {
  return {asio::ip::make_address(std::string(address)), prefix};
}

asio::ip::address addr(std::string_view text) { return asio::ip::make_address(std::string(text)); }

using Ranges = std::vector<AddressRange>;

TEST(Admits, AllowThenDeny) {
  struct Case {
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
    ClientPolicy policy{c.allow, c.deny, HeaderVersion::none, {}};
    EXPECT_EQ(admits(policy, addr(c.client)), c.want) << c.client;
  }
}

struct HeldCase {
  AddressRange range;
  std::string_view client;
  bool held;
};

// Whether each range holds its client, and an allow and a deny list of that range alone agree.
void expect_held(std::span<const HeldCase> cases) {
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.client << " in " << c.range.address << "/" << c.range.prefix);
    EXPECT_EQ(holds(c.range, addr(c.client)), c.held);
    ClientPolicy allowing{Ranges{c.range}, {}, HeaderVersion::none, {}};
    ClientPolicy denying{std::nullopt, {c.range}, HeaderVersion::none, {}};
    EXPECT_EQ(admits(allowing, addr(c.client)), c.held);
    EXPECT_EQ(admits(denying, addr(c.client)), !c.held);
  }
}

// An IPv4 address and its mapped form are one client, whichever form the range or the socket
// uses: a range of mapped addresses is the IPv4 range it maps. A wider IPv6 range holds IPv6
// clients only, as it always has.
TEST(Admits, MappedRangesHoldTheIpv4AddressesTheyMap) {
  const HeldCase kCases[] = {
      {range("::ffff:127.0.0.1", 128), "::ffff:127.0.0.1", true},
      {range("::ffff:127.0.0.1", 128), "127.0.0.1", true},
      {range("::ffff:127.0.0.1", 128), "127.0.0.2", false},
      {range("::ffff:10.0.0.0", 104), "10.200.0.1", true},
      {range("::ffff:10.0.0.0", 104), "::ffff:10.0.0.1", true},
      {range("::ffff:10.0.0.0", 104), "11.0.0.1", false},
      {range("::ffff:10.0.0.0", 104), "::10.0.0.1", false},  // IPv4-compatible: another address
      {range("::ffff:128.0.0.0", 97), "192.0.2.1", true},
      {range("::ffff:128.0.0.0", 97), "127.0.0.1", false},
      {range("::ffff:10.1.2.3", 104), "10.9.9.9", true},        // bits past the prefix are ignored
      {range("::ffff:0.0.0.0", 96), "::ffff:127.0.0.1", true},  // every IPv4 address
      {range("::ffff:0.0.0.0", 96), "0.0.0.0", true},
      {range("::ffff:0.0.0.0", 96), "2001:db8::1", false},
      {range("::ffff:0:0", 95), "203.0.113.9", false},  // the mapped block and more: IPv6
      {range("::ffff:0:0", 95), "::fffe:0:1", true},
      {range("::", 0), "127.0.0.1", false},
      {range("::", 0), "::ffff:127.0.0.1", false},
      {range("::", 0), "2001:db8::1", true},
      {range("::", 96), "127.0.0.1", false},
      {range("::127.0.0.1", 128), "127.0.0.1", false},
      {range("64:ff9b::", 96), "127.0.0.1", false},
      {range("127.0.0.0", 8), "::127.0.0.1", false},
      {range("0.0.0.0", 0), "::ffff:198.51.100.1", true},
  };
  expect_held(kCases);
}

// A range's scope id is its link: a zoned range holds addresses of that link only, a zoneless
// one addresses of every link.
TEST(Admits, ZonedRangesHoldTheirLinkOnly) {
  const HeldCase kCases[] = {
      {range("fe80::1%2", 128), "fe80::1%2", true},
      {range("fe80::1%2", 128), "fe80::1%3", false},
      {range("fe80::1%2", 128), "fe80::2%2", false},
      {range("fe80::%2", 64), "fe80::9:8:7:6%2", true},
      {range("fe80::%2", 64), "fe80::9:8:7:6%3", false},
      {range("fe80::%2", 10), "febf::1%2", true},
      {range("fe80::%2", 10), "febf::1%4", false},
      {range("fe80::1", 128), "fe80::1%2", true},
      {range("fe80::1", 128), "fe80::1%3", true},
      {range("fe80::", 10), "fe80::1%9", true},
      {range("::", 0), "fe80::1%9", true},
      {range("fe80::1%2", 128), "127.0.0.1", false},
  };
  expect_held(kCases);
}

// A port on `a` where nothing listens (bound once, then released).
std::uint16_t free_port(asio::io_context& io, const asio::ip::address& a) {
  Acceptor probe(io, Endpoint{a, 0}, false);
  return probe.local_endpoint().port();
}

// Connects from `from` to `to`, sends "ping", half-closes and reads to the end; a refused
// client reads nothing, and one that could not connect "not connected".
asio::awaitable<void> ping_from(Endpoint from, Endpoint to, std::string* reply) {
  Socket s(co_await asio::this_coro::executor);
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
    co_await read_to_end(peer, got);
    co_await write_all(peer, got);
  }
}

asio::awaitable<void> stop_after(asio::awaitable<void> task, asio::io_context* io) {
  co_await std::move(task);
  io->stop();
}

struct LoopbackCase {
  std::optional<Ranges> allow;
  Ranges deny;
  std::string_view listen;  // the forwarder's address
  std::string_view from;    // the client's source address
  bool served;
};

// Whether a listening socket on [::] takes IPv4 clients too, as the system sets it up by
// default (Linux: yes, unless bindv6only is set; Windows: no).
bool dual_stack_by_default(asio::io_context& io) {
  Acceptor probe(io, Endpoint{asio::ip::address_v6::any(), 0}, false);
  asio::ip::v6_only only;
  std::error_code ec;
  probe.get_option(only, ec);
  return !ec && !only.value();
}

// Sends a client from `c.from` through a forwarder on `c.listen` and checks that it is served,
// or refused with its DEBUG line, as `c` says. A client from IPv4 to [::] goes to 127.0.0.1.
void expect_served(const LoopbackCase& c) {
  SCOPED_TRACE(::testing::Message() << c.from << " to " << c.listen);
  Net net;
  logging::ScopedCapture capture(logging::Level::Debug);
  auto upstream = net.listen();
  auto upstream_at = upstream.local_endpoint();
  Endpoint listen{addr(c.listen), free_port(net.io, addr(c.listen))};
  bool mapped = addr(c.from).is_v4() && listen.address().is_v6();
  Endpoint to = mapped ? Endpoint{addr("127.0.0.1"), listen.port()} : listen;
  ClientPolicy policy{c.allow, c.deny, HeaderVersion::none, {}};
  Forwarder forwarder =
      Forwarder::make(listen, to_text(upstream_at), {net.io.get_executor(), &net.pool, {}}, policy);
  int accepted = 0;
  std::string reply;
  net.spawn(count_and_echo(std::move(upstream), &accepted));
  net.spawn(forwarder.run());
  net.spawn(stop_after(ping_from(Endpoint{addr(c.from), 0}, to, &reply), &net.io));
  net.io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(net.io.stopped());
  EXPECT_EQ(reply, c.served ? "ping" : "");
  EXPECT_EQ(accepted, c.served ? 1 : 0);
  auto events = capture.events();
  auto refused = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message.find(" refused by ") != std::string::npos;
  });
  if (c.served) {
    EXPECT_EQ(refused, events.end());
    return;
  }
  ASSERT_NE(refused, events.end());
  EXPECT_EQ(refused->level, logging::Level::Debug);
  auto client = mapped              ? fmt::format("[::ffff:{}]", c.from)
                : c.listen == "::1" ? std::string("[::1]")
                                    : std::string(c.from);
  EXPECT_TRUE(refused->message.starts_with(fmt::format("Downstream {}:", client)));
  EXPECT_TRUE(
      refused->message.ends_with(" refused by the allow and deny lists of " + to_text(listen)));
}

TEST(Admits, OverRealLoopbackSources) {
  const LoopbackCase kCases[] = {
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
      {std::nullopt, {range("::ffff:127.0.0.1", 128)}, "127.0.0.1", "127.0.0.1", false},
  };
  for (const LoopbackCase& c : kCases) expect_served(c);
}

// On [::], an IPv4 client arrives as ::ffff:a.b.c.d and must meet the same ranges as on an
// IPv4 socket, whichever form they are written in.
TEST(Admits, MappedClientsOfADualStackSocket) {
  {
    asio::io_context io;
    if (!dual_stack_by_default(io)) GTEST_SKIP() << "[::] takes no IPv4 client on this system";
  }
  const LoopbackCase kCases[] = {
      {std::nullopt, {}, "::", "127.0.0.1", true},
      {std::nullopt, {range("::ffff:127.0.0.1", 128)}, "::", "127.0.0.1", false},
      {std::nullopt, {range("::ffff:0.0.0.0", 96)}, "::", "127.0.0.1", false},
      {std::nullopt, {range("127.0.0.1", 32)}, "::", "127.0.0.1", false},
      {std::nullopt, {range("::", 0)}, "::", "127.0.0.1", true},  // IPv6 clients only
      {Ranges{range("::ffff:127.0.0.0", 104)}, {}, "::", "127.0.0.2", true},
      {Ranges{range("::ffff:127.0.0.0", 104)},
       {range("::ffff:127.0.0.2", 128)},
       "::",
       "127.0.0.2",
       false},
      {Ranges{range("::1", 128)}, {}, "::", "127.0.0.1", false},
  };
  for (const LoopbackCase& c : kCases) expect_served(c);
}

}  // namespace
}  // namespace vantor::proxy

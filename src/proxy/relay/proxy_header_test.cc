/*
 * Checks the header's bytes twice: as make_proxy_header() builds them, against literals, and as an
 * upstream receives them through a relay. The second test runs three coroutines on one io_context,
 * a client, the relay and a server, which leave what they read in strings of the test's own. Those
 * strings and the client's bound address are compared only after the io_context has run to its
 * end, since the expected header needs the source port that the system chose.
 */
#include "proxy/relay/proxy_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>

#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

Endpoint at(std::string_view address, std::uint16_t port) {
  return {asio::ip::make_address(std::string(address)), port};
}

// Takes `size` bytes and not the whole array, whose tail past the header stays zero. The length is
// passed because a v2 header contains zero bytes.
std::string text(const ProxyHeader& h) {
  return std::string(reinterpret_cast<const char*>(h.bytes.data()), h.size);
}

// The length is given because the fifth byte is zero: without it the string would end after four
// characters.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

TEST(MakeProxyHeader, ByteForByte) {
  struct Case {
    HeaderVersion version;
    Endpoint client, local;
    std::string want;
  };
  // The v1 cases cover both families, mapped addresses, zone indexes, a line of full-length IPv6
  // addresses (104 bytes) and mixed families. In the v2 cases the two bytes after the family are
  // the length of the rest: 0x0C is 12 for IPv4 and 0x24 is 36 for IPv6. Ports such as 0x0102 have
  // two different bytes, so a swapped order would show. The explicit sizes (16, 40 and 4) keep the
  // zero bytes inside the literals.
  const Case kCases[] = {
      {HeaderVersion::v1, at("192.0.2.10", 56324), at("10.0.0.1", 443),
       "PROXY TCP4 192.0.2.10 10.0.0.1 56324 443\r\n"},
      {HeaderVersion::v1, at("2001:db8::7", 1), at("::1", 65535),
       "PROXY TCP6 2001:db8::7 ::1 1 65535\r\n"},
      {HeaderVersion::v1, at("::ffff:192.0.2.10", 4000), at("::ffff:127.0.0.1", 80),
       "PROXY TCP4 192.0.2.10 127.0.0.1 4000 80\r\n"},
      {HeaderVersion::v1, at("fe80::1%2", 4000), at("fe80::2%2", 80),
       "PROXY TCP6 fe80::1 fe80::2 4000 80\r\n"},
      {HeaderVersion::v1, at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
       at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535),
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe "
       "65535 65535\r\n"},
      {HeaderVersion::v1, at("192.0.2.10", 1), at("::1", 2), "PROXY UNKNOWN\r\n"},
      {HeaderVersion::v2, at("192.0.2.10", 0xDC04), at("10.0.0.1", 443),
       kSig + std::string("\x21\x11\x00\x0C"
                          "\xC0\x00\x02\x0A"
                          "\x0A\x00\x00\x01"
                          "\xDC\x04"
                          "\x01\xBB",
                          16)},
      {HeaderVersion::v2, at("::ffff:192.0.2.10", 0x0102), at("::ffff:127.0.0.1", 0x0304),
       kSig + std::string("\x21\x11\x00\x0C"
                          "\xC0\x00\x02\x0A"
                          "\x7F\x00\x00\x01"
                          "\x01\x02"
                          "\x03\x04",
                          16)},
      {HeaderVersion::v2, at("2001:db8::7", 0x0102), at("::1", 0x0304),
       kSig + std::string("\x21\x21\x00\x24"
                          "\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07"
                          "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
                          "\x01\x02"
                          "\x03\x04",
                          40)},
      {HeaderVersion::v2, at("192.0.2.10", 1), at("::1", 2),
       kSig + std::string("\x21\x00\x00\x00", 4)},
  };
  for (const Case& c : kCases) {
    // The addresses are printed on a mismatch, as the loop alone would not tell which case failed.
    EXPECT_EQ(text(make_proxy_header(c.version, c.client, c.local)), c.want)
        << to_text(c.client) << " " << to_text(c.local);
  }
}

// A server that greets first when asked, then reads to the end and replies.
asio::awaitable<void> server(Acceptor a, std::string greeting, std::string* got) {
  // The acceptor was passed by value, so it lives in this coroutine's frame for as long as the
  // accept is pending.
  auto [err, s] = co_await a.async_accept();
  if (err) co_return;
  Socket peer(std::move(s));
  if (!greeting.empty()) co_await write_all(peer, greeting);
  co_await reply_after_end(&peer, "reply", got);
}

// A client bound to `from` that waits for the greeting first, when there is one, then sends
// `data`, half-closes and reads to the end.
asio::awaitable<void> client(Endpoint from, Endpoint to, std::size_t greeting, std::string data,
                             std::string* got, Endpoint* bound) {
  Socket s(co_await asio::this_coro::executor);
  // A true result is an error: the client gives up, and `bound` stays as the caller made it.
  if (co_await connect_from(s, from, to)) co_return;
  *bound = s.local_endpoint();
  if (greeting > 0) {
    // async_read completes once the buffer is full, so the string is sized to the greeting
    // exactly: 6 bytes for "hello\n". Nothing is sent before that, which means the greeting has to
    // arrive without any client data.
    got->resize(greeting);
    auto [err, n] = co_await asio::async_read(s, asio::buffer(*got));
    if (err) co_return;
  }
  // Kept apart from `got`, which already holds the greeting, and appended afterwards.
  std::string rest;
  co_await send_and_read(&s, std::move(data), &rest);
  *got += rest;
}

// Relays one connection with `route`, on `ex`: the io_context's own executor takes the path
// that workers take, a strand the portable one.
asio::awaitable<void> relay_one(Acceptor a, std::shared_ptr<const Route> route,
                                asio::any_io_executor ex, BlockingPool* pool) {
  // The accepted socket is bound to `ex`, whatever executor the acceptor itself runs on.
  Socket s(ex);
  Endpoint peer;
  auto [err] = co_await a.async_accept(s, peer);
  if (err) co_return;
  auto span = logging::Span::make("handler", {});
  co_await relay_connection(std::move(s), peer, std::move(route), pool, span);
}

TEST(ProxyHeader, ReachesTheUpstreamBeforeTheClientsBytesOnEveryPath) {
  struct Case {
    HeaderVersion version;
    std::string_view listen;  // the relay's listening address, on port 0
    std::string_view from;    // the client's source address
    bool greeting;            // the server speaks first
  };
  const Case kCases[] = {
      {HeaderVersion::v1, "127.0.0.1", "127.0.0.1", false},
      {HeaderVersion::v1, "127.0.0.1", "127.0.0.2", true},
      {HeaderVersion::v2, "127.0.0.1", "127.0.0.1", true},
      {HeaderVersion::v1, "::1", "::1", false},
      {HeaderVersion::v2, "::1", "::1", true},
      {HeaderVersion::v1, "::", "127.0.0.1", true},  // a v4-mapped client
      {HeaderVersion::v2, "::", "127.0.0.1", false},
  };
  for (const Case& c : kCases) {
    for (bool portable : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << c.listen << " " << c.from << " v" << (c.version == HeaderVersion::v1 ? 1 : 2)
                   << (portable ? " portable" : " best"));
      // A new io_context for each run, so that no connection or log event carries over from the
      // run before.
      Net net;
      // Debug level is needed, as the closing message checked below is logged there.
      logging::ScopedCapture capture(logging::Level::Debug);
      auto upstream = net.listen();
      Acceptor relay_side(net.io);
      Endpoint listen = at(c.listen, 0);
      relay_side.open(listen.protocol());
      // A dual-stack socket, so that an IPv4 client arrives as a v4-mapped address.
      if (listen.address().is_v6()) relay_side.set_option(asio::ip::v6_only(false));
      // Binding comes after v6_only, which has to be set on a socket that is not bound yet.
      relay_side.bind(listen);
      relay_side.listen();
      // The listener asked for port 0, so the real port is known only after the bind.
      std::uint16_t port = relay_side.local_endpoint().port();
      auto route = std::make_shared<const Route>(
          Route{listen, to_text(listen), to_text(upstream.local_endpoint()), c.version,
                UpstreamGroup::single(to_text(listen), to_text(upstream.local_endpoint()))});
      asio::any_io_executor ex = net.io.get_executor();
      if (portable) ex = asio::make_strand(net.io);
      std::string greeting = c.greeting ? "hello\n" : "";
      std::string at_server, at_client;
      Endpoint bound;
      net.spawn(server(std::move(upstream), greeting, &at_server));
      net.spawn(relay_one(std::move(relay_side), route, ex, &net.pool));
      Endpoint to = at(c.from == "127.0.0.2" ? "127.0.0.1" : c.from, port);
      net.spawn(client(at(c.from, 0), to, greeting.size(), "data", &at_client, &bound));
      ASSERT_TRUE(net.run());
      // Plain IPv4 even where the relay listens on the wildcard: make_proxy_header() unmaps both
      // addresses, so the mapped and the plain form give the same bytes.
      Endpoint local = at(c.from == "::1" ? "::1" : "127.0.0.1", port);
      std::string header = text(make_proxy_header(c.version, bound, local));
      if (c.version == HeaderVersion::v1) {
        // Spells the v1 line out once more, so that the check does not rest on make_proxy_header()
        // alone.
        EXPECT_EQ(header, fmt::format("PROXY {} {} {} {} {}\r\n", c.from == "::1" ? "TCP6" : "TCP4",
                                      c.from, address_text(local.address()), bound.port(), port));
      }
      // Equality, not a search: nothing may come before the header, and it may appear only once.
      EXPECT_EQ(at_server, header + "data");
      EXPECT_EQ(at_client, greeting + "reply");
      auto events = capture.events();
      auto closed = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.message.starts_with("Connection closed.");
      });
      // Stops the test here when the message is absent, because the next check dereferences the
      // iterator.
      ASSERT_NE(closed, events.end());
      // The header is not counted: the client's side is the 4 bytes of "data". The server's side
      // is 5 for "reply", or 6 + 5 = 11 with the greeting.
      EXPECT_EQ(closed->message,
                fmt::format("Connection closed. Client->Server: 4 bytes, Server->Client: {} bytes",
                            greeting.size() + 5));
    }
  }
}

}  // namespace
}  // namespace vantor::proxy

#include "proxy/forwarder/header_intake.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 IPv4 header with `tlv_bytes` bytes of one TLV after its addresses.
std::string v2_with_tlv(std::size_t tlv_bytes) {
  const std::size_t length = 12 + 3 + tlv_bytes;
  std::string h = kSig + std::string("\x21\x11", 2);
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length & 0xFF);
  h += std::string("\xC0\x00\x02\x07\xC6\x33\x64\x01\x13\x88\x01\xBB", 12);
  h += '\x04';
  h += static_cast<char>(tlv_bytes >> 8);
  h += static_cast<char>(tlv_bytes & 0xFF);
  return h + std::string(tlv_bytes, 't');
}

// Writes `pieces` one write and a pause apart, then half-closes unless `hold` is set, in which
// case the connection stays open until the other side closes it.
asio::awaitable<void> send_pieces(Endpoint to, std::vector<std::string> pieces, bool hold) {
  Socket s(co_await asio::this_coro::executor);
  if (auto [err] = co_await s.async_connect(to); err) co_return;
  for (const std::string& piece : pieces) {
    co_await write_all(s, piece);
    asio::steady_timer pause(s.get_executor(), 10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::error_code ignored;
  if (!hold) s.shutdown(Socket::shutdown_send, ignored);
  std::string rest;
  co_await read_to_end(s, rest);
}

struct Taken {
  std::optional<Result<ReceivedHeader, IntakeFailure>> header;
  std::string after;  // what the socket held after the header, to its end
};

// Accepts one connection, takes its header within `limit`, then reads the rest to the end, or
// closes it when there was no header.
asio::awaitable<void> take_header(Acceptor a, std::chrono::milliseconds limit, Taken* out) {
  auto [err, s] = co_await a.async_accept();
  if (err) co_return;
  Socket conn(std::move(s));
  auto reading = read_proxy_header(conn, limit);
  out->header.emplace(co_await std::move(reading));
  if (*out->header) co_await read_to_end(conn, out->after);
}

Taken run_intake(std::vector<std::string> pieces, bool hold, std::chrono::milliseconds limit) {
  Net net;
  auto a = net.listen();
  const Endpoint at = a.local_endpoint();
  Taken taken;
  net.spawn(take_header(std::move(a), limit, &taken));
  net.spawn(send_pieces(at, std::move(pieces), hold));
  EXPECT_TRUE(net.run());
  return taken;
}

// The client's bytes after the header stay in the socket, however the header came, and a
// header longer than the first look is taken whole.
TEST(ReadProxyHeader, LeavesEveryByteAfterTheHeader) {
  const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 5000 443\r\n";
  const std::string long_v2 = v2_with_tlv(3000);
  struct Case {
    std::vector<std::string> pieces;
    std::size_t size;
  };
  const Case kCases[] = {
      {{v1 + "first bytes"}, v1.size()},
      {{v1.substr(0, 9), v1.substr(9) + "first", " bytes"}, v1.size()},
      {{long_v2 + "first bytes"}, long_v2.size()},
      {{long_v2.substr(0, 200), long_v2.substr(200, 1000), long_v2.substr(1200) + "first bytes"},
       long_v2.size()},
  };
  for (const Case& c : kCases) {
    Taken taken = run_intake(c.pieces, false, 5000ms);
    ASSERT_TRUE(taken.header.has_value());
    ASSERT_TRUE(taken.header->has_value()) << static_cast<int>(taken.header->error().fault);
    const ReceivedHeader& h = **taken.header;
    EXPECT_EQ(h.size, c.size);
    ASSERT_TRUE(h.addresses.has_value());
    EXPECT_EQ(to_text(h.addresses->source), "192.0.2.7:5000");
    EXPECT_EQ(to_text(h.addresses->destination), "198.51.100.1:443");
    EXPECT_EQ(taken.after, "first bytes");
  }
}

TEST(ReadProxyHeader, EndsAtTheDeadlineWithTheSocketOpen) {
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{}, std::vector<std::string>{"PROXY TCP4 192."}}) {
    Taken taken = run_intake(pieces, true, 100ms);
    ASSERT_TRUE(taken.header.has_value());
    ASSERT_FALSE(taken.header->has_value());
    EXPECT_EQ(taken.header->error().fault, IntakeFault::late);
  }
}

}  // namespace
}  // namespace vantor::proxy

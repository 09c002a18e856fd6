#include <gtest/gtest.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/sockets.h"
#include "proxy/error.h"
#include "proxy/portable/buffers.h"
#include "proxy/relay/relay.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

class CopyBoth : public ::testing::TestWithParam<CopyPath> {};

TEST_P(CopyBoth, CarriesBothDirectionsIntactAtOnceAndCountsThem) {
  Net net;
  Wires w = connect_wires(net);
  const std::string up_data = pattern(3 << 20, 7), down_data = pattern((2 << 20) + 333, 8);
  std::string at_server, at_client;
  std::optional<Result<CopyCounts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(send_and_read(&w.client, up_data, &at_client));
  net.spawn(send_and_read(&w.server, down_data, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << error_text(result->error());
  EXPECT_EQ((*result)->client_to_server, up_data.size());
  EXPECT_EQ((*result)->server_to_client, down_data.size());
  EXPECT_TRUE(at_server == up_data) << at_server.size();
  EXPECT_TRUE(at_client == down_data) << at_client.size();
}

TEST_P(CopyBoth, PassesTheClientsEndOnBeforeTheReply) {
  Net net;
  Wires w = connect_wires(net);
  const std::string request = pattern(100, 1), reply = pattern(50000, 2);
  std::string at_server, at_client;
  std::optional<Result<CopyCounts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(send_and_read(&w.client, request, &at_client));
  net.spawn(reply_after_end(&w.server, reply, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(at_server, request);
  EXPECT_TRUE(at_client == reply) << at_client.size();
  EXPECT_EQ((*result)->client_to_server, 100U);
  EXPECT_EQ((*result)->server_to_client, 50000U);
}

// The server greets first, as mail and database servers do; the client answers only once it
// has the greeting.
TEST_P(CopyBoth, CarriesAGreetingBeforeTheClientSpeaks) {
  Net net;
  Wires w = connect_wires(net);
  const std::string greeting = pattern(300, 4), request = pattern(20000, 5);
  std::string at_server, at_client;
  std::optional<Result<CopyCounts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn([](Socket* s, std::string hello, std::string* got) -> asio::awaitable<void> {
    co_await write_all(*s, hello);
    co_await reply_after_end(s, "", got);
  }(&w.server, greeting, &at_server));
  net.spawn([](Socket* s, std::string req, std::size_t want, std::string* got)
                -> asio::awaitable<void> {
    got->resize(want);
    auto [err, n] = co_await asio::async_read(*s, asio::buffer(*got));
    if (err) co_return;
    std::string rest;
    co_await send_and_read(s, std::move(req), &rest);
    *got += rest;
  }(&w.client, request, greeting.size(), &at_client));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(at_client, greeting);
  EXPECT_TRUE(at_server == request) << at_server.size();
  EXPECT_EQ((*result)->client_to_server, request.size());
  EXPECT_EQ((*result)->server_to_client, greeting.size());
}

// Reads the first bytes that arrive on `s`, then resets the connection.
asio::awaitable<void> reset_after_read(Socket* s) {
  std::array<char, 16> buf;
  co_await s->async_read_some(asio::buffer(buf));
  std::error_code ignored;
  s->set_option(asio::socket_base::linger(true, 0), ignored);
  s->close(ignored);
}

TEST_P(CopyBoth, EndsWithTheResetOfEitherSide) {
  Net net;
  Wires w = connect_wires(net);
  std::optional<Result<CopyCounts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(reset_after_read(&w.server));
  // The client keeps its side open: only the reset can end the copy.
  net.spawn([](Socket* s) -> asio::awaitable<void> { co_await write_all(*s, "hello"); }(&w.client));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(error_text(result->error()), os_text(asio::error::connection_reset));
}

// One side sends, ends its stream and, once the other side has read to its end, resets; the
// other side neither sends nor closes. The ended side is read no more, yet its reset must still
// end the copy, as an error.
class ResetAfterEnd : public ::testing::TestWithParam<std::tuple<CopyPath, bool>> {};

TEST_P(ResetAfterEnd, EndsTheCopyWithTheReset) {
  const auto [path, client_resets] = GetParam();
  if (!platform::error_wait_sees_reset_after_end()) {
    GTEST_SKIP() << "the system reports no such reset to a socket that waits for errors";
  }
  Net net;
  Wires w = connect_wires(net);
  Socket& closer = client_resets ? w.client : w.server;
  Socket& silent = client_resets ? w.server : w.client;
  std::optional<Result<CopyCounts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, path, &result));
  net.spawn([](Socket* from, Socket* to) -> asio::awaitable<void> {
    co_await write_all(*from, "hello");
    std::error_code ignored;
    from->shutdown(Socket::shutdown_send, ignored);
    std::string got;
    co_await read_to_end(*to, got);
    from->set_option(asio::socket_base::linger(true, 0), ignored);
    from->close(ignored);
  }(&closer, &silent));
  ASSERT_TRUE(net.run_until([&] { return result.has_value(); }));
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(error_text(result->error()), os_text(asio::error::connection_reset));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ResetAfterEnd,
    ::testing::Combine(::testing::Values(CopyPath::best, CopyPath::no_pipes, CopyPath::buffers),
                       ::testing::Bool()));

// The server resets at once while the client keeps sending: writes towards the server fail
// (a broken pipe must be an error, not a signal that ends the process).
TEST_P(CopyBoth, EndsWhenWritingTowardsAResetPeer) {
  Net net;
  Wires w = connect_wires(net);
  std::optional<Result<CopyCounts, std::error_code>> result;
  std::error_code ignored;
  w.server.set_option(asio::socket_base::linger(true, 0), ignored);
  w.server.close(ignored);
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn([](Socket* s) -> asio::awaitable<void> {
    co_await write_all(*s, pattern(4 << 20, 5));
  }(&w.client));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// Small pieces with pauses between them, so that each read of the relay takes less than a
// whole chunk while the destination is full.
asio::awaitable<void> send_in_pieces(Socket* s, std::string data, std::string* got) {
  asio::steady_timer pause(s->get_executor());
  for (std::size_t at = 0; at < data.size(); at += 1000) {
    co_await write_all(*s, std::string_view(data).substr(at, 1000));
    pause.expires_after(std::chrono::microseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::error_code ignored;
  s->shutdown(Socket::shutdown_send, ignored);
  co_await read_to_end(*s, *got);
}

TEST_P(CopyBoth, KeepsEveryByteWhileTheDestinationIsNotReading) {
  Net net;
  Wires w = connect_wires(net);
  const std::string request = pattern(3 << 20, 3), reply = pattern(777, 4);
  std::string at_server, at_client;
  std::optional<Result<CopyCounts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(send_and_read(&w.client, request, &at_client));
  net.spawn(read_late(&w.server, reply, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE(at_server == request) << at_server.size();
  EXPECT_EQ(at_client, reply);
  EXPECT_EQ((*result)->client_to_server, request.size());
}

TEST_P(CopyBoth, KeepsEverySmallPieceWhileTheDestinationIsNotReading) {
  Net net;
  Wires w = connect_wires(net);
  const std::string request = pattern(1000 * 1000, 5), reply = pattern(10, 6);
  // A small send buffer towards the server, so that the way there is full soon.
  std::error_code ignored;
  w.up.set_option(asio::socket_base::send_buffer_size(4096), ignored);
  std::string at_server, at_client;
  std::optional<Result<CopyCounts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(send_in_pieces(&w.client, request, &at_client));
  net.spawn(read_late(&w.server, reply, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE(at_server == request) << at_server.size();
  EXPECT_EQ(at_client, reply);
}

// One write of a client: `size` bytes of its stream, or one urgent byte; then a pause.
struct Piece {
  std::size_t size;
  bool urgent;
  int pause_ms = 0;
};

// Sends `pieces` of `data` in order, then either half-closes at once or first waits for the
// server's end, which comes only once the server has every byte: bytes held at an urgent mark
// then stay held, and the wait ends without them.
asio::awaitable<void> send_pieces(Socket* s, std::string data, std::vector<Piece> pieces,
                                  bool wait_for_server) {
  asio::steady_timer pause(s->get_executor());
  std::size_t at = 0;
  for (const Piece& p : pieces) {
    auto flags = p.urgent ? asio::socket_base::message_out_of_band : 0;
    auto [err, n] = co_await s->async_send(asio::buffer(data.data() + at, p.size), flags);
    if (err || n != p.size) co_return;
    at += p.size;
    pause.expires_after(std::chrono::milliseconds(p.pause_ms));
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::string ignored_data;
  if (wait_for_server) co_await read_to_end(*s, ignored_data);
  std::error_code ignored;
  s->shutdown(Socket::shutdown_send, ignored);
}

// Reads `want` bytes, ends its own stream, then reads to the client's end.
asio::awaitable<void> read_then_end(Socket* s, std::size_t want, std::string* got) {
  std::array<char, 16384> buf;
  while (got->size() < want) {
    auto [err, n] = co_await s->async_read_some(asio::buffer(buf));
    got->append(buf.data(), n);
    if (err) co_return;
  }
  std::error_code ignored;
  s->shutdown(Socket::shutdown_send, ignored);
  co_await read_to_end(*s, *got);
}

// Urgent bytes (telnet's interrupt, say) travel in line, in their place in the stream, and
// count like any other byte; nothing behind them is lost or held.
TEST_P(CopyBoth, CarriesUrgentBytesInTheirPlace) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool wait_for_server;
  };
  const Case kCases[] = {
      {"a short head, the urgent byte and a tail at once",
       {{100, false}, {1, true}, {4000, false}},
       true},
      {"bulk first, then the urgent byte and more while the client stays open",
       {{65536, false, 20}, {1, true, 5}, {1000, false, 5}, {1000, false, 5}, {1000, false, 5},
        {1000, false, 5}, {1000, false}},
       true},
      {"bulk first, then the urgent byte and the end at once",
       {{65536, false, 20}, {1, true}, {5000, false}},
       false},
      {"urgent bytes back to back, the first in front", {{1, true}, {1, true}, {1, true}}, true},
      {"an urgent byte between bulk writes",
       {{200000, false}, {1, true}, {200000, false}, {1, true}},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Net net;
    Wires w = connect_wires(net);
    std::size_t total = 0;
    for (const Piece& p : c.pieces) total += p.size;
    const std::string data = pattern(total, 9);
    std::string at_server;
    std::optional<Result<CopyCounts, std::error_code>> result;
    net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
    net.spawn(send_pieces(&w.client, data, c.pieces, c.wait_for_server));
    net.spawn(read_then_end(&w.server, total, &at_server));
    ASSERT_TRUE(net.run());
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_TRUE(at_server == data) << at_server.size() << " of " << total;
    EXPECT_EQ((*result)->client_to_server, total);
  }
}

// A copy that owns its sockets, as a relay task does.
asio::awaitable<void> copy_owning(Socket down, Socket up, CopyPath path,
                                  std::optional<Result<CopyCounts, std::error_code>>* out) {
  auto result = co_await copy_both(down, up, path);
  out->emplace(std::move(result));
}

// The run time goes away while a copy waits for more: the copy's sockets are closed where
// they stand, so both peers see their connection end, and the copy never completes. Under the
// sanitizers this also shows that nothing of it is leaked or used after it was freed.
TEST_P(CopyBoth, ClosesItsSocketsWhenItsIoContextGoesAway) {
  Net peers;
  auto relay_side = peers.listen();
  auto server_side = peers.listen();
  Socket client(peers.io), server(peers.io);
  std::optional<Result<CopyCounts, std::error_code>> result;
  {
    asio::io_context relay_io(1);
    Socket up(relay_io);
    client.connect(relay_side.local_endpoint());
    up.connect(server_side.local_endpoint());
    Socket down(relay_io);
    relay_side.accept(down);
    server = server_side.accept();
    proxy::spawn(relay_io.get_executor(),
                 copy_owning(std::move(down), std::move(up), GetParam(), &result));
    asio::write(client, asio::buffer(std::string_view("hello")));
    // Until the server has the bytes, so that the copy is under way and then waits.
    for (int i = 0; i < 500 && server.available() < 5; ++i) {
      relay_io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.available(), 5U);
  }
  EXPECT_FALSE(result.has_value());
  std::string at_server, at_client;
  std::error_code server_end, client_end;
  peers.spawn([](Socket* s, std::string* got, std::error_code* end) -> asio::awaitable<void> {
    *end = co_await read_to_end(*s, *got);
  }(&server, &at_server, &server_end));
  peers.spawn([](Socket* s, std::string* got, std::error_code* end) -> asio::awaitable<void> {
    *end = co_await read_to_end(*s, *got);
  }(&client, &at_client, &client_end));
  ASSERT_TRUE(peers.run());
  EXPECT_EQ(at_server, "hello");
  EXPECT_EQ(at_client, "");
}

// One exchange through a relayed connection that both ends keep open: the client's "ping"
// reaches the server, whose "pong" comes back.
asio::awaitable<void> ping_pong(Socket* client, Socket* server, int* exchanged) {
  std::array<char, 4> got;
  co_await write_all(*client, "ping");
  co_await asio::async_read(*server, asio::buffer(got));
  co_await write_all(*server, "pong");
  auto [err, n] = co_await asio::async_read(*client, asio::buffer(got));
  if (!err && std::string_view(got.data(), n) == "pong") ++*exchanged;
}

// The portable path holds no buffer for a connection that waits for its peers, and one for a
// direction only while its destination has not taken what was read: what many idle
// connections cost depends on it. Counted, not timed.
TEST(PortableCopy, LendsABufferOnlyWhileAWriteWaits) {
  constexpr int kConnections = 50;
  Net net;
  const std::size_t before = chunks_lent();
  std::vector<Wires> wires;
  wires.reserve(kConnections);
  std::vector<std::optional<Result<CopyCounts, std::error_code>>> results(kConnections);
  int exchanged = 0;
  for (int i = 0; i < kConnections; ++i) {
    Wires& w = wires.emplace_back(connect_wires(net));
    net.spawn(copy_into(&w.down, &w.up, CopyPath::buffers, &results[i]));
    net.spawn(ping_pong(&w.client, &w.server, &exchanged));
  }
  ASSERT_TRUE(net.run_until([&] { return exchanged == kConnections; })) << exchanged;
  ASSERT_TRUE(net.run_until([&] { return chunks_lent() == before; }))
      << chunks_lent() - before << " buffers held by " << kConnections << " idle connections";

  // One server stops reading while its client sends until the sockets between them are full:
  // how much they hold depends on how far the system lets their buffers grow (several MiB on
  // loopback), so the client goes on until the relay has a write waiting, in pieces of 64 KiB.
  Wires& busy = wires.front();
  std::string bulk;
  bool full = false;
  net.spawn([](Socket* s, std::string* sent, const bool* stop) -> asio::awaitable<void> {
    for (unsigned i = 0; !*stop && sent->size() < (256U << 20); ++i) {
      const std::string piece = pattern(64 << 10, 9 + i);
      if (co_await write_all(*s, piece)) break;
      *sent += piece;
    }
    std::error_code ignored;
    s->shutdown(Socket::shutdown_send, ignored);
  }(&busy.client, &bulk, &full));
  ASSERT_TRUE(net.run_until([&] { return chunks_lent() == before + 1; }))
      << chunks_lent() - before << " buffers held while one destination is full, after "
      << bulk.size() << " bytes";
  full = true;

  std::string at_server;
  bool read_all = false;
  net.spawn([](Socket* s, std::string* got, bool* done) -> asio::awaitable<void> {
    *done = !co_await read_to_end(*s, *got);
  }(&busy.server, &at_server, &read_all));
  ASSERT_TRUE(net.run_until([&] { return read_all; }));
  EXPECT_TRUE(at_server == bulk) << at_server.size();
  EXPECT_TRUE(net.run_until([&] { return chunks_lent() == before; }))
      << chunks_lent() - before << " buffers held after the destination took everything";
  for (const auto& result : results) EXPECT_FALSE(result.has_value());
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyBoth,
                         ::testing::Values(CopyPath::best, CopyPath::no_pipes, CopyPath::buffers),
                         [](const auto& p) { return path_name(p.param); });

}  // namespace
}  // namespace vantor::proxy

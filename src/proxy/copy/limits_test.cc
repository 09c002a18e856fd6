// The copies' limits on every path: time-outs end a quiet copy with its counts and both peers
// reading the end of their streams, a copy that keeps moving is left alone, and keep-alive is
// set on both of the relay's sockets.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/keepalive.h"
#include "proxy/error.h"
#include "proxy/relay/relay.h"
#include "proxy/spawn.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;
using std::chrono::milliseconds;

class CopyLimitsOn : public ::testing::TestWithParam<CopyPath> {};

asio::awaitable<void> copy_with(Socket* down, Socket* up, CopyPath path, CopyLimits limits,
                                std::optional<Result<CopyCounts, std::error_code>>* out) {
  auto copying = copy_both(*down, *up, path, limits);
  out->emplace(co_await std::move(copying));
}

// Sends `data`, then reads to the end of the stream without ending its own.
asio::awaitable<void> say_and_listen(Socket* s, std::string data, std::string* got,
                                     std::error_code* end) {
  co_await write_all(*s, data);
  *end = co_await read_to_end(*s, *got);
}

asio::awaitable<void> sleep_for(asio::any_io_executor ex, milliseconds d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_P(CopyLimitsOn, AQuietCopyEndsInOrderWithItsCounts) {
  Net net;
  Wires w = connect_wires(net);
  CopyLimits limits;
  limits.idle_timeout = milliseconds(100);
  std::optional<Result<CopyCounts, std::error_code>> result;
  std::string at_client, at_server;
  std::error_code client_end = make_error(Errc::write_zero), server_end = client_end;
  net.spawn(copy_with(&w.down, &w.up, GetParam(), limits, &result));
  net.spawn(say_and_listen(&w.client, "hello", &at_client, &client_end));
  net.spawn(say_and_listen(&w.server, "hi", &at_server, &server_end));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << error_text(result->error());
  EXPECT_EQ((*result)->expired, Expiry::idle);
  EXPECT_EQ((*result)->client_to_server, 5U);
  EXPECT_EQ((*result)->server_to_client, 2U);
  EXPECT_EQ(at_client, "hi");
  EXPECT_EQ(at_server, "hello");
  EXPECT_FALSE(client_end) << error_text(client_end);  // the end of the stream, no reset
  EXPECT_FALSE(server_end) << error_text(server_end);
}

// The client ends its stream; the server then says nothing more, while its side stays open.
TEST_P(CopyLimitsOn, AHalfClosedQuietCopyEnds) {
  Net net;
  Wires w = connect_wires(net);
  CopyLimits limits;
  limits.half_close_timeout = milliseconds(100);
  std::optional<Result<CopyCounts, std::error_code>> result;
  std::string at_client, at_server;
  net.spawn(copy_with(&w.down, &w.up, GetParam(), limits, &result));
  std::error_code client_end = make_error(Errc::write_zero);
  net.spawn([](Socket* s, std::string* got, std::error_code* end) -> asio::awaitable<void> {
    co_await write_all(*s, "request");
    std::error_code ignored;
    s->shutdown(Socket::shutdown_send, ignored);
    *end = co_await read_to_end(*s, *got);
  }(&w.client, &at_client, &client_end));
  // The server reads the request and its end, then holds its side open, sending nothing: it
  // would learn of the close only by writing.
  net.spawn([](Socket* s, std::string* got) -> asio::awaitable<void> {
    co_await read_to_end(*s, *got);
  }(&w.server, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->expired, Expiry::half_closed);
  EXPECT_EQ((*result)->client_to_server, 7U);
  EXPECT_EQ(at_server, "request");
  EXPECT_FALSE(client_end) << error_text(client_end);
}

// A half-closed copy whose other way keeps carrying bytes, each within the time-out, runs to
// its end.
TEST_P(CopyLimitsOn, AHalfClosedCopyThatCarriesBytesGoesOn) {
  Net net;
  Wires w = connect_wires(net);
  CopyLimits limits;
  limits.half_close_timeout = milliseconds(300);
  limits.idle_timeout = milliseconds(300);
  std::optional<Result<CopyCounts, std::error_code>> result;
  std::string at_client, at_server;
  net.spawn(copy_with(&w.down, &w.up, GetParam(), limits, &result));
  net.spawn(send_and_read(&w.client, "request", &at_client));
  net.spawn([](Socket* s, std::string* got) -> asio::awaitable<void> {
    co_await read_to_end(*s, *got);
    for (int i = 0; i < 8; ++i) {
      co_await sleep_for(s->get_executor(), milliseconds(50));
      co_await write_all(*s, "x");
    }
    std::error_code ignored;
    s->shutdown(Socket::shutdown_send, ignored);
  }(&w.server, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->expired, Expiry::none);
  EXPECT_EQ(at_client, "xxxxxxxx");
}

TEST_P(CopyLimitsOn, SetsKeepaliveOnBothSockets) {
  Net net;
  Wires w = connect_wires(net);
  const auto handles = {static_cast<platform::NativeSocket>(w.down.native_handle()),
                        static_cast<platform::NativeSocket>(w.up.native_handle())};
  CopyLimits limits;
  limits.keepalive = std::chrono::seconds(7);
  std::optional<Result<CopyCounts, std::error_code>> result;
  std::vector<platform::Keepalive> seen;
  std::string at_client, at_server;
  net.spawn(copy_with(&w.down, &w.up, GetParam(), limits, &result));
  net.spawn([](Socket* s, std::vector<platform::NativeSocket> hs,
               std::vector<platform::Keepalive>* out) -> asio::awaitable<void> {
    // The copy has started by then: it sets the options as it begins.
    co_await sleep_for(s->get_executor(), milliseconds(50));
    for (auto h : hs) {
      auto k = platform::keepalive_of(h);
      if (k) out->push_back(*k);
    }
    std::error_code ignored;
    s->shutdown(Socket::shutdown_send, ignored);
  }(&w.client, handles, &seen));
  net.spawn(reply_after_end(&w.server, "", &at_server));
  net.spawn(read_to_end_into(&w.client, &at_client));
  ASSERT_TRUE(net.run());
  ASSERT_EQ(seen.size(), 2U);
  for (const auto& k : seen) {
    EXPECT_TRUE(k.on);
    // Wine reads back only that keep-alive is on.
    EXPECT_EQ(k.idle.value_or(std::chrono::seconds(7)), std::chrono::seconds(7));
    EXPECT_EQ(k.interval.value_or(std::chrono::seconds(10)), std::chrono::seconds(10));
    EXPECT_EQ(k.probes.value_or(3), 3);
  }
}

// The portable copy on a strand of an io_context that two threads run, as connections run
// where a forwarder has no workers: the sweep runs on either thread while the copy runs on the
// other.
TEST(CopyLimitsOnAStrand, AQuietCopyEndsInOrderWithItsCounts) {
  Net net;
  Wires w = connect_wires(net);
  CopyLimits limits;
  limits.idle_timeout = milliseconds(100);
  std::optional<Result<CopyCounts, std::error_code>> result;
  std::string at_client, at_server;
  std::error_code client_end = make_error(Errc::write_zero), server_end = client_end;
  proxy::spawn(asio::make_strand(net.io),
               copy_with(&w.down, &w.up, CopyPath::buffers, limits, &result));
  net.spawn(say_and_listen(&w.client, "hello", &at_client, &client_end));
  net.spawn(say_and_listen(&w.server, "hi", &at_server, &server_end));
  std::thread other([&net] { net.io.run_for(std::chrono::seconds(5)); });
  net.io.run_for(std::chrono::seconds(5));
  other.join();
  ASSERT_TRUE(net.io.stopped());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->expired, Expiry::idle);
  EXPECT_EQ((*result)->client_to_server, 5U);
  EXPECT_EQ((*result)->server_to_client, 2U);
  EXPECT_FALSE(client_end) << error_text(client_end);
  EXPECT_FALSE(server_end) << error_text(server_end);
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyLimitsOn,
                         ::testing::Values(CopyPath::best, CopyPath::no_pipes, CopyPath::buffers),
                         [](const auto& p) { return path_name(p.param); });

}  // namespace
}  // namespace vantor::proxy

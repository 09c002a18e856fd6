/*
 * Runs the engine's connect alone, without a copy, over loopback sockets. A helper coroutine
 * records each outcome as text and either drops the connected socket or hands it to the test,
 * which then checks from the accepting end that destroying it closes the connection.
 */
#include "proxy/relay_engine.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "proxy/error.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

// What one connect on the engine came to: the error text, or "" for a connected socket.
asio::awaitable<void> connect_on_engine(Endpoint to, bool keep, std::optional<std::string>* out,
                                        std::optional<EngineSocket>* kept) {
  RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
  if (!engine) {
    out->emplace("no engine");
    co_return;
  }
  // The awaitable starts only when awaited and refers to the endpoint, so `to` is taken by value
  // to live in this coroutine's frame.
  auto connecting = engine_connect(*engine, to);
  auto s = co_await std::move(connecting);
  if (!s) {
    out->emplace(error_text(s.error()));
    co_return;
  }
  out->emplace("");
  // Without `keep`, `s` still owns the handle and closes it on return.
  if (keep) kept->emplace(std::move(*s));
}

TEST(RelayEngine, ConnectsOrReportsTheSystemsError) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  auto open = net.listen();
  const Endpoint refused{kLoopback.address(), net.closed_port()};
  std::optional<std::string> to_open, to_closed;
  std::optional<EngineSocket> kept;
  net.spawn(connect_on_engine(open.local_endpoint(), false, &to_open, &kept));
  net.spawn(connect_on_engine(refused, false, &to_closed, &kept));
  ASSERT_TRUE(net.run());
  // An empty optional differs from "", so a connect that never completed fails here too.
  EXPECT_EQ(to_open, "");
  EXPECT_EQ(to_closed, os_text(asio::error::connection_refused));
}

// A connected socket that no copy took is closed when it goes: its peer reads the end.
TEST(RelayEngine, ClosesAConnectedSocketThatNoCopyTook) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  auto open = net.listen();
  std::optional<std::string> outcome;
  std::optional<EngineSocket> kept;
  net.spawn(connect_on_engine(open.local_endpoint(), true, &outcome, &kept));
  ASSERT_TRUE(net.run());
  ASSERT_EQ(outcome, "");
  // The connect has already succeeded, so a connection is waiting to be accepted.
  Socket server = open.accept();
  kept.reset();
  std::string got;
  // Starts as an error, so the check below fails unless the read really finished.
  std::error_code end = asio::error::would_block;
  // An io_context that ran out of work stays stopped until restarted.
  net.io.restart();
  net.spawn([](Socket* s, std::string* g, std::error_code* e) -> asio::awaitable<void> {
    *e = co_await read_to_end(*s, *g);
  }(&server, &got, &end));
  ASSERT_TRUE(net.run());
  EXPECT_FALSE(end);
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace vantor::proxy

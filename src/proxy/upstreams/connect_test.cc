#include "proxy/upstreams/connect.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "platform/poller.h"
#include "proxy/error.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

// A listener whose queue is full, so that the system drops further connection requests (Linux
// keeps one more than a backlog of 0). `full` is false where the system answered anyway.
struct Silent {
  explicit Silent(Net& net) : acceptor(net.io) {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind(kLoopback);
    acceptor.listen(0);
    // Requests that fill the queue, then one more: only a request left unanswered says that
    // the queue is full. They stay pending until the test ends.
    auto answered = std::make_shared<int>(0);
    constexpr int kRequests = 5;
    for (int k = 0; k < kRequests; ++k) {
      fillers.emplace_back(net.io);
      fillers.back().async_connect(acceptor.local_endpoint(),
                                   [answered](std::error_code) { ++*answered; });
    }
    net.io.run_for(std::chrono::milliseconds(300));
    net.io.restart();
    full = *answered < kRequests;
  }
  std::string address() const { return to_text(acceptor.local_endpoint()); }

  Acceptor acceptor;
  std::vector<Socket> fillers;
  bool full = false;
};

enum class Way { run_time, engine };

// Connects through `group` by `way`; the error text, or "" with the port connected to.
asio::awaitable<void> connect_by(Way way, UpstreamGroup* group, BlockingPool* pool,
                                 std::string* error, std::uint16_t* port, bool* done) {
  Failover failover(*group, Endpoint{});
  if (way == Way::engine) {
    RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
    auto connecting = engine_connect_upstream(*engine, failover, *pool, {}, {});
    auto s = co_await std::move(connecting);
    if (!s) *error = error_text(s.error());
  } else {
    auto connecting = connect_upstream(failover, *pool, {}, {});
    auto s = co_await std::move(connecting);
    if (s)
      *port = s->remote_endpoint().port();
    else
      *error = error_text(s.error());
  }
  *done = true;
}

class ConnectUpstream : public ::testing::TestWithParam<Way> {};

TEST_P(ConnectUpstream, GivesUpOnASilentUpstreamAfterConnectTimeout) {
  if (GetParam() == Way::engine && !platform::Poller::supported()) {
    GTEST_SKIP() << "no relay engine on this system";
  }
  Net net;
  Silent silent(net);
  if (!silent.full) GTEST_SKIP() << "the system answered every connection request";
  auto good = net.listen();
  GroupSettings settings;
  settings.balance = Balance::first;
  settings.connect_timeout = std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    std::vector<std::string> upstreams;
    std::string error;
  };
  const Case kCases[] = {
      {"alone: the client's error", {silent.address()}, "connect timed out"},
      {"then the next", {silent.address(), to_text(good.local_endpoint())}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<UpstreamSpec> specs;
    for (const auto& a : c.upstreams) specs.push_back({a});
    UpstreamGroup group("l", specs, settings);
    std::string error;
    std::uint16_t port = 0;
    bool done = false;
    net.io.restart();
    net.spawn(connect_by(GetParam(), &group, &net.pool, &error, &port, &done));
    // The requests that fill the silent queue stay pending: run until this connect is done.
    ASSERT_TRUE(net.run_until([&] { return done; }));
    EXPECT_EQ(error, c.error);
    auto view = group.view();
    EXPECT_EQ(view[0].failures, 1U);
    if (view.size() > 1) {
      EXPECT_FALSE(view[0].up);
      EXPECT_EQ(view[1].connects, 1U);
      if (GetParam() == Way::run_time) {
        EXPECT_EQ(port, good.local_endpoint().port());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, ConnectUpstream, ::testing::Values(Way::run_time, Way::engine));

}  // namespace
}  // namespace vantor::proxy

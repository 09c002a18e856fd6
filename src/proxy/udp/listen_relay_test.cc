#include "proxy/udp/listen_relay.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/datagram.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy::udp {
namespace {

using asio::ip::udp;

udp::endpoint local(const char* address = "127.0.0.1", unsigned short port = 0) {
  return {asio::ip::make_address(address), port};
}

// A relay on 127.0.0.1 in front of three upstream sockets that only take datagrams, all run by
// the test's own thread: which upstream a client's datagram reached tells whom its session
// chose.
class Relay {
 public:
  // `first`, when given, is the first upstream's text instead of its socket's address.
  explicit Relay(GroupSettings settings, Limits limits = {}, std::string first = {})
      : listen_(io_) {
    std::vector<UpstreamSpec> specs;
    for (int i = 0; i < 3; ++i) {
      upstreams_.emplace_back(io_, local());
      upstreams_.back().non_blocking(true);
      specs.push_back({"127.0.0.1:" + std::to_string(upstreams_.back().local_endpoint().port())});
    }
    if (!first.empty()) specs[0].address = first;
    listen_.open(udp::v4());
    auto native = static_cast<platform::NativeSocket>(listen_.native_handle());
    EXPECT_TRUE(platform::prepare_datagram_socket(native, false, true));
    listen_.bind(local());
    at_ = listen_.local_endpoint();
    auto group = std::make_shared<UpstreamGroup>("127.0.0.1", specs, settings);
    auto target = make_target({at_.address(), at_.port()}, "three", ClientPolicy{}, group,
                              std::make_shared<AcceptPause>(), {}, "UDP");
    auto control = std::make_shared<ForwarderControl>(std::move(target), "UDP");
    relay_ = std::make_shared<ListenRelay>(std::move(listen_), control, &pool_, limits,
                                           std::make_shared<Counters>());
    relay_->start();
  }
  ~Relay() {
    relay_->close();
    io_.poll();
  }

  udp::socket client(const char* address = "127.0.0.1") { return udp::socket(io_, local(address)); }

  // Whether a socket bound to `address` sends from it: Wine's sockets send from 127.0.0.1
  // whatever loopback address they are bound to.
  bool sends_from(const char* address) {
    udp::socket to(io_, local()), from(io_, local(address));
    from.send_to(asio::buffer(std::string("where")), to.local_endpoint());
    char room[16];
    udp::endpoint sender;
    to.receive_from(asio::buffer(room), sender);
    return sender.address().to_string() == address;
  }

  // Sends `data` from `from`: the upstream that received it, or -1 when none did in time.
  int send(udp::socket& from, const std::string& data) {
    from.send_to(asio::buffer(data), at_);
    char room[2048];
    for (int round = 0; round < 4000; ++round) {
      io_.run_for(std::chrono::microseconds(500));
      for (std::size_t i = 0; i < upstreams_.size(); ++i) {
        udp::endpoint sender;
        std::error_code ec;
        std::size_t n = upstreams_[i].receive_from(asio::buffer(room), sender, 0, ec);
        if (!ec && std::string(room, n) == data) return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  BlockingPool pool_{2};
  asio::io_context io_;
  std::vector<udp::socket> upstreams_;
  udp::socket listen_;
  udp::endpoint at_;
  std::shared_ptr<ListenRelay> relay_;
};

GroupSettings balanced(Balance b) {
  GroupSettings s;
  s.balance = b;
  return s;
}

TEST(UdpUpstreamChoice, EachNewSessionChoosesByTheRuleAndKeepsItsUpstream) {
  struct Case {
    Balance balance;
    std::vector<int> want;  // the upstream of each new client in turn
  };
  const Case kCases[] = {
      {Balance::round_robin, {0, 1, 2, 0, 1, 2}},
      {Balance::first, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    Relay relay(balanced(c.balance));
    std::vector<udp::socket> clients;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      clients.push_back(relay.client());
      EXPECT_EQ(relay.send(clients.back(), "new " + std::to_string(i)), c.want[i]) << i;
    }
    // A session's later datagrams go where its first went.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(relay.send(clients[i], "again " + std::to_string(i)), c.want[i]) << i;
    }
  }
}

// The oldest idle session ends for a fourth: least_connections sends the new one where it was,
// while round robin goes on in turn.
TEST(UdpUpstreamChoice, LeastConnectionsCountsLiveSessions) {
  struct Case {
    Balance balance;
    int want;
  };
  const Case kCases[] = {{Balance::round_robin, 0}, {Balance::least_connections, 1}};
  for (const Case& c : kCases) {
    Limits limits;
    limits.max_sessions = 3;
    Relay relay(balanced(c.balance), limits);
    udp::socket a = relay.client(), b = relay.client(), d = relay.client(), e = relay.client();
    ASSERT_EQ(relay.send(a, "a"), 0);
    ASSERT_EQ(relay.send(b, "b"), 1);
    ASSERT_EQ(relay.send(d, "d"), 2);
    ASSERT_EQ(relay.send(a, "a again"), 0);  // b is idle the longest now
    ASSERT_EQ(relay.send(d, "d again"), 2);
    EXPECT_EQ(relay.send(e, "e"), c.want);
  }
}

// The first upstream's name cannot be looked up: the session's first datagram, held for the
// lookup, goes to the next upstream.
TEST(UdpUpstreamChoice, AnUpstreamWhoseLookupFailsPassesTheHeldDatagramOn) {
  Relay relay(balanced(Balance::first), {}, "no port here");
  udp::socket c = relay.client();
  EXPECT_EQ(relay.send(c, "first"), 1);
  EXPECT_EQ(relay.send(c, "second"), 1);
}

TEST(UdpUpstreamChoice, ClientAddressKeepsEachClientAddressOnOneUpstream) {
  Relay relay(balanced(Balance::client_address));
  if (!relay.sends_from("127.0.0.2")) GTEST_SKIP() << "sockets here send from 127.0.0.1 only";
  std::set<int> used;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                              "127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
    udp::socket one = relay.client(address), two = relay.client(address);
    int first = relay.send(one, std::string("one from ") + address);
    ASSERT_NE(first, -1) << address;
    EXPECT_EQ(relay.send(two, std::string("two from ") + address), first) << address;
    used.insert(first);
  }
  EXPECT_GT(used.size(), 1U) << "every client address went to one upstream";
}

}  // namespace
}  // namespace vantor::proxy::udp

/*
 * Checks SessionTable with plain ints as sessions and times made up by the test, so that nothing
 * waits or opens a socket. The first tests walk through lookup, idle expiry, eviction at the limit
 * and the smallest limit with fixed numbers. The last one makes random changes to a table and to a
 * simple vector side by side and compares the two after each step.
 */
#include "proxy/udp/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vantor::proxy::udp {
namespace {

using std::chrono::seconds;

ClientAddress client(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

const Clock::time_point kStart{};

TEST(SessionTable, FindsSessionsByAddressAndPort) {
  SessionTable<int> table(10);
  table.add(client("127.0.0.1", 1000), 1, kStart);
  table.add(client("127.0.0.1", 1001), 2, kStart);
  table.add(client("127.0.0.2", 1000), 3, kStart);
  table.add(client("::1", 1000), 4, kStart);
  table.add(client("::ffff:127.0.0.1", 1000), 5, kStart);
  struct Case {
    ClientAddress at;
    std::optional<int> want;
  };
  const Case kCases[] = {
      {client("127.0.0.1", 1000), 1},
      {client("127.0.0.1", 1001), 2},
      {client("127.0.0.2", 1000), 3},
      {client("::1", 1000), 4},
      {client("::ffff:127.0.0.1", 1000), 5},
      {client("127.0.0.1", 1002), std::nullopt},
      {client("127.0.0.3", 1000), std::nullopt},
  };
  for (const Case& c : kCases) {
    auto found = table.find(c.at);
    ASSERT_EQ(found.has_value(), c.want.has_value()) << c.at;
    if (found) {
      EXPECT_EQ((*found)->session, *c.want) << c.at;
    }
  }
  EXPECT_EQ(table.size(), 5U);
}

TEST(SessionTable, EndsSessionsIdleForTheTimeoutOnlyInOrderOfTheirLastDatagram) {
  SessionTable<int> table(10);
  // The handle is kept for the touch below: moving an entry to the back splices its list node,
  // which leaves handles valid.
  auto a = table.add(client("127.0.0.1", 1), 1, kStart);
  table.add(client("127.0.0.1", 2), 2, kStart + seconds(1));
  table.add(client("127.0.0.1", 3), 3, kStart + seconds(2));
  // The first one stays busy: its datagram at 3 s puts it last.
  table.touch(a, kStart + seconds(3));
  // The touch left session 2 at the front, last active at 1 s, so it is due at 1 + 10 = 11 s; at
  // 10 s it has been idle for only 9.
  EXPECT_EQ(table.next_expiry(seconds(10)), kStart + seconds(11));
  EXPECT_FALSE(table.expired(kStart + seconds(10), seconds(10)));
  std::vector<int> ended;
  // At 12 s session 2 has been idle for 11 s and session 3 for exactly 10, which already counts as
  // expired; session 1, touched at 3 s, has been idle for 9 and stays.
  const auto now = kStart + seconds(12);
  while (auto h = table.expired(now, seconds(10))) ended.push_back(table.take(*h));
  EXPECT_EQ(ended, (std::vector<int>{2, 3}));
  EXPECT_EQ(table.size(), 1U);
  EXPECT_EQ(table.next_expiry(seconds(10)), kStart + seconds(13));
  EXPECT_FALSE(table.find(client("127.0.0.1", 2)));
  EXPECT_TRUE(table.find(client("127.0.0.1", 1)));
}

TEST(SessionTable, AtTheLimitTheSessionIdleTheLongestGoesFirst) {
  SessionTable<int> table(3);
  auto first = table.add(client("127.0.0.1", 1), 1, kStart);
  table.add(client("127.0.0.1", 2), 2, kStart + seconds(1));
  table.add(client("127.0.0.1", 3), 3, kStart + seconds(2));
  EXPECT_TRUE(table.full());
  // Turns the order 1, 2, 3 into 2, 3, 1, so the oldest is no longer the first one added.
  table.touch(first, kStart + seconds(3));
  ASSERT_TRUE(table.oldest());
  EXPECT_EQ(table.take(*table.oldest()), 2);
  EXPECT_FALSE(table.full());
  table.add(client("127.0.0.1", 4), 4, kStart + seconds(4));
  std::vector<int> order;
  while (auto h = table.oldest()) order.push_back(table.take(*h));
  EXPECT_EQ(order, (std::vector<int>{3, 1, 4}));
  EXPECT_EQ(table.size(), 0U);
  EXPECT_FALSE(table.next_expiry(seconds(1)));
}

TEST(SessionTable, ALimitBelowOneHoldsOne) {
  // A limit of 0 is raised to 1. Otherwise an empty table would report itself full while oldest()
  // had nothing to take out.
  SessionTable<int> table(0);
  EXPECT_FALSE(table.full());
  table.add(client("127.0.0.1", 1), 1, kStart);
  EXPECT_TRUE(table.full());
}

// Random adds, touches and takes against a plain list that keeps the same order by brute force.
TEST(SessionTable, KeepsTheOrderOfAPlainListUnderRandomUse) {
  // Fixed seeds make each run repeat the same steps, and the seed in a failure message tells which
  // sequence to replay.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    SessionTable<int> table(8);
    std::vector<std::pair<int, Clock::time_point>> oracle;  // by last activity, oldest first
    auto now = kStart;
    for (int step = 0; step < 400; ++step) {
      now += seconds(1);
      // Twelve ports compete for eight places, so that the table fills up and the eviction branch
      // below gets used. The port doubles as the session's value, which lets take() show whose
      // entry came out.
      int port = static_cast<int>(rng() % 12) + 1;
      auto at = client("127.0.0.1", static_cast<unsigned short>(port));
      auto it = std::find_if(oracle.begin(), oracle.end(),
                             [&](const auto& e) { return e.first == port; });
      if (auto h = table.find(at)) {
        // Stops the test when the two disagree, since erasing the vector's end iterator below
        // would be undefined.
        ASSERT_NE(it, oracle.end()) << "seed " << seed;
        if (rng() % 4 == 0) {
          EXPECT_EQ(table.take(*h), port);
          oracle.erase(it);
        } else {
          table.touch(*h, now);
          oracle.erase(it);
          oracle.emplace_back(port, now);
        }
      } else {
        ASSERT_EQ(it, oracle.end()) << "seed " << seed;
        // Room is made before the add because add() does not check the limit itself. The entry
        // evicted must be the vector's front, the one with the oldest activity.
        if (table.full()) {
          EXPECT_EQ(table.take(*table.oldest()), oracle.front().first) << "seed " << seed;
          oracle.erase(oracle.begin());
        }
        table.add(at, port, now);
        oracle.emplace_back(port, now);
      }
      ASSERT_EQ(table.size(), oracle.size()) << "seed " << seed;
      // An empty vector has no front to compare with.
      if (!oracle.empty()) {
        EXPECT_EQ(table.next_expiry(seconds(5)), oracle.front().second + seconds(5));
      }
    }
  }
}

}  // namespace
}  // namespace vantor::proxy::udp

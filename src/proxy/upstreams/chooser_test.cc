/*
 * Drives the chooser directly with made-up upstream states, with no sockets, timers or group.
 * Choices are written as letters, a for upstream 0, so that an expected order reads as a string.
 * One helper builds the members, others ask for many choices in a row and keep the up mask and
 * live counts fixed meanwhile. What varies from one choice to the next is therefore the chooser's
 * own running weights, the client, or the set already tried.
 */
#include "proxy/upstreams/chooser.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace vantor::proxy {
namespace {

// Bit i of `backups` makes member i a backup. The keys come from fixed, distinct addresses, so
// client_address places a given client alike in every run.
std::vector<ChoiceMember> members(std::vector<int> weights, std::uint64_t backups = 0) {
  std::vector<ChoiceMember> out;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    out.push_back({weights[i], ((backups >> i) & 1) != 0,
                   hash_key("10.0.0." + std::to_string(i + 1) + ":80")});
  }
  return out;
}

// The letters of `n` choices in a row, each with nothing tried yet.
std::string sequence(Chooser& c, int n, std::uint64_t up, std::vector<int> live = {}) {
  // least_connections indexes `live` by member, so a case that leaves it empty still needs one
  // count for each.
  live.resize(c.size(), 0);
  std::string out;
  for (int k = 0; k < n; ++k) {
    auto i = c.choose({0, up, live, 0});
    out += i ? static_cast<char>('a' + *i) : '-';
  }
  return out;
}

// Masks have a as their lowest bit: up 5 is a and c, backups 4 is c alone. In the weighted ties
// case 1/1 equals 2/2, so round robin decides by weights 1:2. The running weights go 1,2 (b,
// leaving 1,-1), then 2,1 (a, leaving -1,1), then 0,3 (b, leaving 0,0), which gives "bab" and
// starts over.
TEST(Chooser, EachBalanceInTurn) {
  struct Case {
    const char* name;
    Balance balance;
    std::vector<int> weights;
    std::uint64_t backups;
    std::uint64_t up;
    std::vector<int> live;
    std::string want;
  };
  const Case kCases[] = {
      {"round robin", Balance::round_robin, {1, 1, 1}, 0, 7, {}, "abcabc"},
      {"weights interleave", Balance::round_robin, {5, 1, 1}, 0, 7, {}, "aabacaaaabacaa"},
      {"weights 1:2", Balance::round_robin, {1, 2}, 0, 3, {}, "babbab"},
      {"round robin skips an upstream that is out",
       Balance::round_robin,
       {1, 1, 1},
       0,
       5,
       {},
       "acacac"},
      {"first", Balance::first, {1, 1, 1}, 0, 7, {}, "aaa"},
      {"first once the first is out", Balance::first, {1, 1, 1}, 0, 6, {}, "bbb"},
      {"backup untouched while a primary is up",
       Balance::round_robin,
       {1, 1, 1},
       4,
       7,
       {},
       "ababab"},
      {"backup while no primary is up", Balance::round_robin, {1, 1, 1}, 4, 4, {}, "ccc"},
      {"every one out: primaries still", Balance::round_robin, {1, 1, 1}, 4, 0, {}, "abab"},
      {"least connections", Balance::least_connections, {1, 1, 1}, 0, 7, {3, 1, 2}, "bbb"},
      {"least connections ties in turn",
       Balance::least_connections,
       {1, 1, 1},
       0,
       7,
       {2, 1, 1},
       "bcbc"},
      {"least connections for the weight", Balance::least_connections, {1, 3}, 0, 3, {1, 2}, "bbb"},
      {"least connections, weighted ties",
       Balance::least_connections,
       {1, 2},
       0,
       3,
       {1, 2},
       "babbab"},
  };
  for (const Case& c : kCases) {
    // A new chooser for each case, as running weights left by another would shift the order.
    Chooser chooser(c.balance, members(c.weights, c.backups));
    EXPECT_EQ(sequence(chooser, static_cast<int>(c.want.size()), c.up, c.live), c.want) << c.name;
  }
}

// The last case walks through all four groups: a and b are backups, a and c are up. So c comes
// first (up primary), then a (up backup), d (primary that is out) and b (backup that is out).
TEST(Chooser, TriesEachUpstreamOnceInTheOrderOfItsRule) {
  struct Case {
    Balance balance;
    std::uint64_t backups;
    std::uint64_t up;
    std::string want;  // the order one client is tried in
  };
  const Case kCases[] = {
      {Balance::first, 0, 0b1111, "abcd"},      {Balance::first, 0, 0b1010, "bdac"},
      {Balance::first, 0b0001, 0b1111, "bcda"}, {Balance::round_robin, 0b1000, 0b0111, "abcd"},
      {Balance::first, 0b0011, 0b0101, "cadb"},
  };
  for (const Case& c : kCases) {
    Chooser chooser(c.balance, members({1, 1, 1, 1}, c.backups));
    std::vector<int> live(4, 0);
    std::uint64_t tried = 0;
    std::string order;
    while (auto i = chooser.choose({tried, c.up, live, 0})) {
      order += static_cast<char>('a' + *i);
      // Without this bit the loop would not end: choose() returns nothing only once all four are
      // tried.
      tried |= 1ULL << *i;
    }
    EXPECT_EQ(order, c.want) << static_cast<int>(c.balance) << " up " << c.up;
  }
}

// Each of `clients` random IPv4 addresses, by the upstream client_address gives it.
std::vector<std::size_t> placements(Chooser& c, const std::vector<std::uint64_t>& clients,
                                    std::uint64_t up) {
  std::vector<int> live(c.size(), 0);
  std::vector<std::size_t> out;
  // Nothing is marked as tried, so choose() has a member to give and the dereference holds even
  // for an upstream mask of 0.
  for (std::uint64_t client : clients) out.push_back(*c.choose({0, up, live, client}));
  return out;
}

std::vector<std::uint64_t> random_clients(int n) {
  // The fixed seed gives the same clients in each run, so the statistical bounds below cannot pass
  // one time and fail another.
  std::mt19937 rng(7);
  std::vector<std::uint64_t> out;
  for (int k = 0; k < n; ++k)
    out.push_back(
        hash_client(asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(rng()))));
  return out;
}

TEST(Chooser, ClientAddressSpreadsByWeight) {
  // 30 000 clients: one share's standard deviation is below 0.3 %; 2 % is beyond 6 of them.
  const auto clients = random_clients(30'000);
  struct Case {
    std::vector<int> weights;
  };
  for (const Case& c : {Case{{1, 1, 1}}, Case{{1, 2}}, Case{{5, 1, 1, 3}}}) {
    Chooser chooser(Balance::client_address, members(c.weights));
    std::vector<int> count(c.weights.size(), 0);
    // Bits beyond the last member do no harm, since choose() masks them off.
    for (std::size_t i : placements(chooser, clients, ~0ULL)) ++count[i];
    int total = 0;
    for (int w : c.weights) total += w;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      const double share = count[i] / 30'000.0;
      // The tolerance is absolute: weight 5 of 10 expects 15 000 clients, give or take 600.
      EXPECT_NEAR(share, static_cast<double>(c.weights[i]) / total, 0.02)
          << "upstream " << i << " of " << c.weights.size();
    }
  }
}

TEST(Chooser, ClientAddressMovesOnlyTheClientsOfAnUpstreamThatLeaves) {
  const auto clients = random_clients(5'000);
  Chooser chooser(Balance::client_address, members({1, 1, 1, 1}));
  const auto all = placements(chooser, clients, 0b1111);
  // Clears bit 1, which is b. A score depends on the client and that member alone, so the scores
  // of a, c and d stay as they were.
  const auto without_b = placements(chooser, clients, 0b1101);
  EXPECT_EQ(placements(chooser, clients, 0b1111), all) << "the same each time";
  int moved = 0;
  std::map<std::size_t, int> went_to;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    if (all[k] != 1) {
      EXPECT_EQ(without_b[k], all[k]) << "client " << k;
    } else {
      ++moved;
      ++went_to[without_b[k]];
    }
  }
  // About a quarter, 1 250, is expected on b; 1 000 is some eight standard deviations below.
  EXPECT_GT(moved, 1'000);
  EXPECT_EQ(went_to.size(), 3U) << "b's clients spread over the others";
}

// The unequal pairs differ in their last byte only. The hash steps from there on can be undone, so
// these results differ for certain, not just probably.
TEST(Chooser, ClientHashIgnoresPortAndReadsMappedAddressesAsIpv4) {
  EXPECT_EQ(hash_client(asio::ip::make_address("127.0.0.7")),
            hash_client(asio::ip::make_address("::ffff:127.0.0.7")));
  EXPECT_NE(hash_client(asio::ip::make_address("127.0.0.7")),
            hash_client(asio::ip::make_address("127.0.0.8")));
  EXPECT_NE(hash_client(asio::ip::make_address("::7")), hash_client(asio::ip::make_address("::8")));
}

}  // namespace
}  // namespace vantor::proxy

/*
 * Checks the up-or-down rules, the choice of upstreams and the hand-over on reload. The
 * UpstreamState tests feed in made-up times and check results, so nothing waits on a real clock;
 * the group and Failover tests run on the steady clock and report invented connect results without
 * opening a socket. Where settings are left at their defaults, the rule is round robin and a
 * single failed connect takes an upstream out for ten seconds.
 */
#include "proxy/upstreams/group.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantor::proxy {
namespace {

using std::chrono::milliseconds;
using Change = UpstreamState::Change;
constexpr std::int64_t kMs = 1'000'000;

GroupSettings first_settings() {
  GroupSettings s;
  s.balance = Balance::first;
  return s;
}

TEST(UpstreamState, FailedConnectsTakeItOutForFailTimeout) {
  GroupSettings s;
  s.max_fails = 2;
  s.fail_timeout = milliseconds(100);
  struct Step {
    const char* what;
    std::int64_t at_ms;
    bool fail;  // a failed connect, else one that went through
    Change change;
    bool up_after;
  };
  // The failure at 200 takes it out until 300, and each failure while down moves that on: 299 to
  // 399, 400 to 500, 499 to 599. The connect at 600 brings it up, and the one at 620 clears the
  // count, so the failure at 630, though only 20 ms after the one at 610, is the first of two
  // again.
  const Step kSteps[] = {
      {"one failure of two", 0, true, Change::none, true},
      {"the window has passed: counted afresh", 150, true, Change::none, true},
      {"two within the window", 200, true, Change::down, false},
      {"still out", 299, true, Change::none, false},
      {"a failed retry after the time out: out again at once", 400, true, Change::none, false},
      {"out until 500", 499, true, Change::none, false},
      {"back at 599: a connect goes through", 600, false, Change::up, true},
      {"a success forgets a failure", 610, true, Change::none, true},
      {"", 620, false, Change::none, true},
      {"so one more is the first again", 630, true, Change::none, true},
  };
  UpstreamState state;
  for (const Step& step : kSteps) {
    const std::int64_t at = step.at_ms * kMs;
    auto change = step.fail ? state.connect_failed(at, s) : state.connected(false);
    EXPECT_EQ(change, step.change) << step.what << " at " << step.at_ms;
    EXPECT_EQ(state.up(at + 1), step.up_after) << step.what << " at " << step.at_ms;
  }
}

TEST(UpstreamState, MaxFailsZeroNeverTakesItOut) {
  GroupSettings s;
  s.max_fails = 0;
  UpstreamState state;
  for (int k = 0; k < 10; ++k) EXPECT_EQ(state.connect_failed(k, s), Change::none);
  EXPECT_TRUE(state.up(10));
}

TEST(UpstreamState, ChecksTakeItOutAfterFallAndBackAfterRise) {
  HealthSettings h;
  h.rise = 2;
  h.fall = 3;
  // pass (p) or fail (f), and the change each makes.
  const std::string kChecks = "ffpfffffppfpp";
  // With fall 3, the pass at check 2 restarts the count, so checks 3 to 5 take it out, and 6 and 7
  // change nothing. With rise 2, checks 8 and 9 bring it back. The single failure at 10 is too
  // few, and the later passes find it up already.
  const std::vector<Change> kWant = {Change::none, Change::none, Change::none, Change::none,
                                     Change::none, Change::down, Change::none, Change::none,
                                     Change::none, Change::up,   Change::none, Change::none,
                                     Change::none};
  UpstreamState state;
  for (std::size_t k = 0; k < kChecks.size(); ++k) {
    EXPECT_EQ(state.checked(kChecks[k] == 'p', h), kWant[k]) << "check " << k;
  }
  EXPECT_TRUE(state.up(0));
  // Taken out by checks, a client's connect that goes through does not bring it back.
  for (int k = 0; k < 3; ++k) (void)state.checked(false, h);
  EXPECT_EQ(state.connected(true), Change::none);
  EXPECT_FALSE(state.up(0));
}

std::vector<UpstreamSpec> specs(std::initializer_list<const char*> addresses) {
  std::vector<UpstreamSpec> out;
  for (const char* a : addresses) out.push_back({a});
  return out;
}

TEST(UpstreamGroup, ALoneUpstreamIsNeverTakenOut) {
  auto group = UpstreamGroup::single("127.0.0.1:1", "127.0.0.1:2");
  for (int k = 0; k < 5; ++k)
    group->connect_failed(0, std::make_error_code(std::errc::timed_out), {});
  EXPECT_TRUE(group->member(0).state->up(std::numeric_limits<std::int64_t>::max() / 2));
  EXPECT_EQ(group->choose(0, 0), 0U);
  // Bit 0 says the lone upstream was tried. The empty result takes no live count, so one release()
  // matches the one choice above.
  EXPECT_EQ(group->choose(1, 0), std::nullopt);
  group->release(0);
}

TEST(UpstreamGroup, AReloadKeepsTheStateAndLiveCountOfKeptUpstreams) {
  UpstreamGroup before("l", specs({"a:1", "b:1", "c:1"}), {});
  Failover on_b(before, Endpoint{});
  ASSERT_EQ(on_b.next()->address, "a:1");
  Failover second(before, Endpoint{});
  ASSERT_EQ(second.next()->address, "b:1");
  // max_fails is 1 by default, so this one failure puts c:1 out.
  before.connect_failed(2, std::make_error_code(std::errc::connection_refused), {});
  UpstreamGroup after("l", specs({"c:1", "b:1", "d:1"}), {}, &before);
  EXPECT_EQ(after.member(1).state, before.member(1).state);
  EXPECT_EQ(after.member(1).state->live.load(), 1);
  EXPECT_EQ(after.member(0).state, before.member(2).state);
  // The time out set on c:1 lies ahead of both times, so the new group still sees it as out.
  EXPECT_FALSE(
      after.member(0).state->up(0) &&
      after.member(0).state->up(std::chrono::steady_clock::now().time_since_epoch().count()));
  EXPECT_NE(after.member(2).state, before.member(0).state);
}

TEST(Failover, TriesEveryUpstreamOnceAndHoldsOneLiveCount) {
  UpstreamGroup group("l", specs({"a:1", "b:1", "c:1"}), first_settings());
  std::string order;
  {
    Failover way(group, Endpoint{});
    while (const UpstreamSpec* up = way.next()) {
      order += up->address.substr(0, 1);
      int live = 0;
      for (std::size_t i = 0; i < 3; ++i) live += group.member(i).state->live.load();
      // next() gives back the previous count before it takes another, so the sum stays at one
      // whichever upstream is current.
      EXPECT_EQ(live, 1);
    }
  }
  EXPECT_EQ(order, "abc");
  // The last next() gave its count back and left nothing current, so the destructor has nothing to
  // release; a second release would show as -1.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(group.member(i).state->live.load(), 0);
}

TEST(UpstreamGroup, ViewShowsEachUpstreamAsItStands) {
  UpstreamGroup group("l", specs({"a:1", "b:1"}), {});
  Failover way(group, Endpoint{});
  ASSERT_EQ(way.next()->address, "a:1");
  way.failed(std::make_error_code(std::errc::connection_refused), {});
  ASSERT_EQ(way.next()->address, "b:1");
  way.connected({});
  auto view = group.view();
  ASSERT_EQ(view.size(), 2U);
  EXPECT_EQ(view[0].address, "a:1");
  EXPECT_FALSE(view[0].up);
  EXPECT_EQ(view[0].live, 0);
  EXPECT_EQ(view[0].failures, 1U);
  EXPECT_EQ(view[0].connects, 0U);
  EXPECT_TRUE(view[1].up);
  EXPECT_EQ(view[1].live, 1);
  EXPECT_EQ(view[1].connects, 1U);
  // The connect time is the connected upstream's alone, from connecting().
  auto timed = [&](std::size_t i) {
    // Adds up the buckets, since the time taken, and so the bucket it falls in, varies from run to
    // run.
    std::uint64_t n = 0;
    group.member(i).state->connect_time.tallies.each([&](const ConnectTallies& t) {
      for (const Tally& b : t.connect_time.buckets) n += b.read();
    });
    return n;
  };
  EXPECT_EQ(timed(0), 0U);
  EXPECT_EQ(timed(1), 1U);
}

TEST(UpstreamGroup, WorkersShareOneRoundRobin) {
  // Every thread's choices together are one round: 3 upstreams, 8 × 3 000 clients, 8 000 each.
  UpstreamGroup group("l", specs({"a:1", "b:1", "c:1"}), {});
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      // No connect fails here, so each choice draws a ticket: 24,000 in all, or 8,000 whole rounds
      // of three, and the choices after the join start a new round.
      for (int k = 0; k < 3'000; ++k) group.release(*group.choose(0, 0));
    });
  }
  for (auto& w : workers) w.join();
  // The next three choices are one of each: the round is whole.
  std::string next;
  for (int k = 0; k < 3; ++k) {
    auto i = *group.choose(0, 0);
    next += static_cast<char>('a' + i);
    group.release(i);
  }
  // Sorted because only the make-up of the round matters here, not its order.
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, "abc");
}

}  // namespace
}  // namespace vantor::proxy

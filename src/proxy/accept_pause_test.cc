#include "proxy/accept_pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vantor::proxy {
namespace {

using std::chrono::milliseconds;
using Clock = AcceptPause::Clock;

// One step of a listening socket's trouble: at `at` ms, an accept fails (start) or goes
// through (accepted); `want` is the pause the caller is in afterwards (what is left of it),
// and `left` what left() says then.
TEST(AcceptPause, DoublesOncePerPauseUntilAnAcceptGoesThrough) {
  enum class Do { start, accepted };
  struct Case {
    int at;
    Do what;
    int want;
  };
  const Case kCases[] = {
      {0, Do::start, 5},        // the first pause
      {1, Do::start, 4},        // met again during it: joined, not doubled
      {4, Do::start, 1},        //
      {5, Do::start, 10},       // met again after it: twice as long
      {15, Do::start, 20},      //
      {35, Do::start, 40},      //
      {75, Do::start, 80},      //
      {155, Do::start, 160},    //
      {315, Do::start, 320},    //
      {635, Do::start, 640},    //
      {1275, Do::start, 1000},  // at most 1 s
      {2275, Do::start, 1000},  //
      {2300, Do::accepted, 0},  // an accept during a pause ends it
      {2300, Do::start, 5},     // and starts over
      {9000, Do::start, 10},    // the shortage was never cured: it goes on doubling
      {9001, Do::accepted, 0},  //
      {9001, Do::accepted, 0},  //
      {9002, Do::start, 5},
  };
  const auto origin = Clock::now();
  AcceptPause pause(origin);
  EXPECT_EQ(pause.left(origin).count(), 0);
  for (const Case& c : kCases) {
    const auto now = origin + milliseconds(c.at);
    if (c.what == Do::start) {
      EXPECT_EQ(pause.start(now), milliseconds(c.want)) << "at " << c.at;
    } else {
      pause.accepted();
    }
    EXPECT_EQ(pause.left(now), milliseconds(c.want)) << "at " << c.at;
  }
}

// Engines that meet a shortage at the same moment start one pause between them: every one
// waits it out, exactly one of them is told it started it (and so writes the one line), and
// the next pause is twice as long as that one, not more.
TEST(AcceptPause, StartsTogetherMakeOnePause) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const auto origin = Clock::now();
    AcceptPause pause(origin);
    const auto now = origin + milliseconds(1);
    std::atomic<int> ready{0};
    std::atomic<int> began{0};
    std::vector<std::chrono::nanoseconds> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        bool started = false;
        got[t] = pause.start(now, &started);
        if (started) began.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(got[t], milliseconds(5)) << "round " << round;
    ASSERT_EQ(began.load(), 1) << "round " << round;
    ASSERT_EQ(pause.start(now + milliseconds(5)), milliseconds(10)) << "round " << round;
  }
}

// A client short of descriptors for its upstream waits in the listening socket's pauses,
// starting them too, and is given up once it has waited kLongestUpstreamWait.
TEST(UpstreamWaits, WaitInThePausesOfTheListeningSocketForABoundedTime) {
  const auto origin = Clock::now();
  AcceptPause pause(origin);
  UpstreamWaits waits(pause);
  auto at = [&](int ms) { return origin + milliseconds(ms); };
  EXPECT_EQ(waits.next(at(100)), milliseconds(5));
  EXPECT_EQ(pause.left(at(100)), milliseconds(5));   // no client is accepted meanwhile
  EXPECT_EQ(pause.start(at(101)), milliseconds(4));  // an engine that meets it joins it
  EXPECT_EQ(waits.next(at(105)), milliseconds(10));
  UpstreamWaits other(pause);
  EXPECT_EQ(other.next(at(106)), milliseconds(9));
  const int last = 100 + static_cast<int>(milliseconds(kLongestUpstreamWait).count());
  EXPECT_TRUE(waits.next(at(last - 1)).has_value());
  EXPECT_FALSE(waits.next(at(last)).has_value());
  EXPECT_TRUE(other.next(at(last)).has_value());  // each client counts from its own first
}

}  // namespace
}  // namespace vantor::proxy

/*
 * Checks the sweep interval and the time-out verdicts from tables of cases, with times passed in
 * as plain values, so that no test sleeps or reads a clock. The watch cases feed one watch its
 * sweeps in order, since a verdict depends on what the earlier sweeps left in it.
 */
#include "proxy/limits/quiet_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantor::proxy {
namespace {

using std::chrono::milliseconds;

TEST(SweepPeriod, AnEighthOfTheShortestTimeOutWithinBounds) {
  struct Case {
    std::optional<milliseconds> idle, half;
    milliseconds want;
  };
  // 300 / 8 gives 37, the remainder being dropped; 7'200'000 / 8 is 900'000 and is cut to 1000; 1
  // / 8 is 0 and is raised to 10.
  const Case kCases[] = {
      {milliseconds(300), std::nullopt, milliseconds(37)},
      {std::nullopt, milliseconds(800), milliseconds(100)},
      {milliseconds(7'200'000), milliseconds(400), milliseconds(50)},
      {milliseconds(7'200'000), std::nullopt, milliseconds(1000)},
      {milliseconds(1), std::nullopt, milliseconds(10)},
  };
  for (const Case& c : kCases) {
    CopyLimits limits;
    limits.idle_timeout = c.idle;
    limits.half_close_timeout = c.half;
    EXPECT_EQ(sweep_period(limits), c.want);
  }
}

// Sweeps at the given times (ms after the start) with the counts and half-close seen then;
// the expiry each one reports.
TEST(QuietWatch, TimesOutOnlyWhenTheCountsStoodStill) {
  struct Sweep {
    int at;
    std::uint64_t moved;
    bool half_closed;
    Expiry want;
  };
  struct Case {
    const char* name;
    std::optional<milliseconds> idle, half;
    std::vector<Sweep> sweeps;
  };
  using enum Expiry;
  // In the second case the count changes at 200, so 400 is 200 ms of quiet and 500 is the full
  // 300. In the fifth the half-close is seen at 1100, so 1399 is 1 ms short. In the last two the
  // quiet time restarts at 100, and at 400 only the 300 ms limit has run out.
  const Case kCases[] = {
      {"quiet from the start",
       milliseconds(300),
       std::nullopt,
       {{100, 0, false, none}, {299, 0, false, none}, {300, 0, false, idle}}},
      {"bytes move the quiet time on",
       milliseconds(300),
       std::nullopt,
       {{200, 5, false, none}, {400, 5, false, none}, {500, 5, false, idle}}},
      {"busy all along",
       milliseconds(300),
       std::nullopt,
       {{200, 1, false, none},
        {400, 2, false, none},
        {600, 3, false, none},
        {800, 4, false, none}}},
      {"no idle time-out",
       std::nullopt,
       milliseconds(300),
       {{1000, 0, false, none}, {5000, 0, false, none}}},
      {"half-closed counts from the sweep that saw it",
       std::nullopt,
       milliseconds(300),
       {{1000, 0, false, none},
        {1100, 10, true, none},
        {1399, 10, true, none},
        {1400, 10, true, half_closed}}},
      {"half-closed and still carrying bytes",
       std::nullopt,
       milliseconds(300),
       {{100, 1, true, none}, {300, 2, true, none}, {500, 3, true, none}, {700, 4, true, none}}},
      {"half-close first, idle longer",
       milliseconds(1000),
       milliseconds(300),
       {{100, 0, true, none}, {400, 0, true, half_closed}}},
      {"idle first, half-close longer",
       milliseconds(300),
       milliseconds(1000),
       {{100, 0, true, none}, {400, 0, true, idle}}},
  };
  // The choice of start does not affect the verdicts, as the watch uses only differences between
  // times.
  const auto start = SweepClock::time_point{} + std::chrono::hours(1);
  for (const Case& c : kCases) {
    CopyLimits limits;
    limits.idle_timeout = c.idle;
    limits.half_close_timeout = c.half;
    QuietWatch watch(limits, start);
    for (const Sweep& s : c.sweeps) {
      EXPECT_EQ(watch.check(start + milliseconds(s.at), s.moved, s.half_closed), s.want)
          << c.name << " at " << s.at;
    }
  }
}

}  // namespace
}  // namespace vantor::proxy

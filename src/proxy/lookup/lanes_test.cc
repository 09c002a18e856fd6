/*
 * Feeds next_pick a table of pool states (the lanes' loads, idle and total thread counts, limits)
 * and checks which lane is served and whether a new thread is started for it. Each row is one call
 * on values of its own, so rows can be added or reordered freely.
 */
#include "proxy/lookup/lanes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vantor::proxy {
namespace {

TEST(NextPick, SharesThreadsOutAmongLanes) {
  struct Case {
    const char* what;
    // A load reads {queued, running, last served}: {3, 1, 7} and {3, 1, 4} tie on one running
    // each, so the smaller last figure wins.
    std::vector<LaneLoad> lanes;
    std::size_t idle, threads;
    PoolLimits limits;
    std::optional<Pick> want;
  };
  // At most 4 threads, and 2 running per lane. With 4 up, a lane with one running waits, while a
  // lane with none still gets a fifth.
  const PoolLimits kSmall{4, 2};
  const Case kCases[] = {
      {"nothing queued", {{0, 1, 0}}, 1, 1, kSmall, std::nullopt},
      {"an idle thread takes the job", {{1, 0, 0}}, 1, 1, kSmall, Pick{0, false}},
      {"no idle thread: one is started", {{1, 0, 0}}, 0, 1, kSmall, Pick{0, true}},
      {"a lane at its bound waits, however many threads are idle",
       {{5, 2, 0}},
       3,
       3,
       kSmall,
       std::nullopt},
      {"a lane at its bound leaves the thread to the next",
       {{5, 2, 0}, {1, 1, 9}},
       1,
       3,
       kSmall,
       Pick{1, false}},
      {"the lane with the fewest running goes first",
       {{3, 1, 0}, {3, 0, 5}},
       1,
       3,
       kSmall,
       Pick{1, false}},
      {"on a tie the lane served longest ago",
       {{3, 1, 7}, {3, 1, 4}},
       1,
       3,
       kSmall,
       Pick{1, false}},
      {"at the cap a lane with one running waits", {{3, 1, 0}}, 0, 4, kSmall, std::nullopt},
      {"at the cap a lane with none running gets a thread all the same",
       {{9, 2, 0}, {9, 2, 1}, {1, 0, 2}},
       0,
       4,
       kSmall,
       Pick{2, true}},
      {"past the cap too", {{1, 0, 0}}, 0, 9, kSmall, Pick{0, true}},
      {"a dead name's lane beside a reload's",
       {{150, 16, 3}, {1, 0, 0}},
       0,
       16,
       PoolLimits{},
       Pick{1, true}},
      {"below the cap a busy lane grows to its bound",
       {{150, 15, 3}},
       0,
       15,
       PoolLimits{},
       Pick{0, true}},
  };
  for (const Case& c : kCases) {
    auto got = next_pick(c.lanes, c.idle, c.threads, c.limits);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    // Both are empty here, as expected, and there is no pick to compare.
    if (!got) continue;
    EXPECT_EQ(got->lane, c.want->lane) << c.what;
    EXPECT_EQ(got->new_thread, c.want->new_thread) << c.what;
  }
}

}  // namespace
}  // namespace vantor::proxy

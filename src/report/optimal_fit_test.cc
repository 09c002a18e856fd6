#include "report/optimal_fit.h"

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace vantor::report {
namespace {

TEST(OptimalFit, LineCostFollowsTheRules) {
  struct Case {
    LineShape line;
    std::int64_t want;
  };
  const Case kCases[] = {
      {{7, 10, false, false, false}, 1009},  // free room squared
      {{10, 10, false, false, false}, 1000},
      {{7, 10, true, false, false}, 1000},    // not on the last line
      {{13, 10, false, false, false}, 8500},  // 2500 per overflowing column
      {{13, 10, true, true, false}, 8500},
      {{2, 10, true, true, false}, 1025},  // a lone word under a quarter of the room
      {{3, 12, true, true, false}, 1000},  // exactly a quarter is not under it
      {{2, 10, true, false, false}, 1000},
      {{6, 10, false, false, true}, 1041},  // ends in a hyphen split
      {{0, 0, false, false, false}, 1001},  // a line has room for a column at least
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(line_cost(c.line), c.want) << c.line.width << " of " << c.line.room;
  }
}

std::int64_t width_of(const std::vector<Fragment>& f, std::size_t i, std::size_t j) {
  std::int64_t w = 0;
  for (std::size_t k = i; k < j; ++k) w += f[k].width + (k + 1 < j ? f[k].space : 0);
  return w;
}

std::int64_t cost_of(const std::vector<Fragment>& f, std::size_t i, std::size_t j, int first,
                     int room) {
  return line_cost(
      {width_of(f, i, j), i == 0 ? first : room, j == f.size(), i + 1 == j, f[j - 1].hyphen_split});
}

// The least cost over every possible layout, without any search window.
std::int64_t least_cost(const std::vector<Fragment>& f, int first, int room) {
  std::vector<std::int64_t> best(f.size() + 1, std::numeric_limits<std::int64_t>::max());
  best[0] = 0;
  for (std::size_t j = 1; j <= f.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i)
      best[j] = std::min(best[j], best[i] + cost_of(f, i, j, first, room));
  }
  return best.back();
}

std::int64_t layout_cost(const std::vector<Fragment>& f, const std::vector<std::size_t>& ends,
                         int first, int room) {
  std::int64_t cost = 0;
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    cost += cost_of(f, begin, end, first, room);
    begin = end;
  }
  return cost;
}

TEST(OptimalFit, EvenLinesBeatGreedyLines) {
  // Greedy: [3 2] [2] [5] with 16 columns free on its second line; best: [3] [2 2] [5].
  std::vector<Fragment> f{{3, 1, false}, {2, 1, false}, {2, 1, false}, {5, 0, false}};
  EXPECT_EQ(optimal_fit(f, 6, 6), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(optimal_fit({}, 6, 6), std::vector<std::size_t>{});
}

TEST(OptimalFit, FindsTheLeastCostLayoutOfRandomTexts) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    int room = static_cast<int>(rng() % 90);
    int first = round % 3 == 0 ? std::max(room - 4, 0) : room;
    std::vector<Fragment> f(1 + rng() % 60);
    for (Fragment& x : f) {
      int cap = std::max(room, 1);
      x.width = static_cast<int>(rng() % 4 == 0 ? rng() % (cap + 1) : rng() % std::min(cap + 1, 9));
      x.space = rng() % 5 == 0 ? 0 : 1 + static_cast<int>(rng() % 2);
      x.hyphen_split = x.space == 0 && rng() % 2 == 0;
    }
    auto ends = optimal_fit(f, first, room);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), f.size());
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
    EXPECT_EQ(layout_cost(f, ends, first, room), least_cost(f, first, room))
        << "round " << round << " room " << room;
  }
}

}  // namespace
}  // namespace vantor::report

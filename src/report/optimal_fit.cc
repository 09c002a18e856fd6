#include "report/optimal_fit.h"

#include <algorithm>
#include <limits>

namespace vantor::report {
namespace {

// How far a line may overflow and still belong to a layout of least cost. An overflow of k
// columns costs 2500k, while the same fragments packed greedily into lines that fit take fewer
// than 1 + 2(rx + k) / rn lines, each costing at most 1050 + rx² (rn and rx: the smaller and
// larger room). Past the k where the first exceeds the second, the overflowing line is never
// best, so no search is needed beyond it. For rooms of about 1250 columns and more that bound
// does not exist; there the search looks eight rooms back, which keeps it linear at the risk of
// a layout slightly above the least cost on terminals that wide.
std::int64_t overflow_slack(std::int64_t rn, std::int64_t rx) {
  const std::int64_t per_line = 1050 + rx * rx;
  const std::int64_t a = kOverflowCost * rn - 2 * per_line;  // both sides scaled by rn
  if (a <= 0) return 8 * rx;
  return (per_line * (rn + 2 * rx) - kLineCost * rn) / a + 1;
}

// The most fragments one line is searched over. Ordinary text stays far below it, as every
// fragment but the last on a line takes a column at least; it bounds the work for contrived runs
// of fragments without width, whose layout may then cost slightly more than the least.
constexpr std::size_t kMaxLineFragments = 4096;

}  // namespace

std::int64_t line_cost(const LineShape& line) {
  const std::int64_t target = std::max(line.room, 1);
  std::int64_t cost = kLineCost;
  if (line.width > target) {
    cost += kOverflowCost * (line.width - target);
  } else if (!line.last) {
    cost += (target - line.width) * (target - line.width);
  } else if (line.single && 4 * line.width < target) {
    cost += kShortLastLineCost;
  }
  if (line.hyphen_split) cost += kHyphenSplitCost;
  return cost;
}

std::vector<std::size_t> optimal_fit(const std::vector<Fragment>& fragments, int first_room,
                                     int room) {
  const std::size_t n = fragments.size();
  if (n == 0) return {};
  const std::int64_t rn = std::max(std::min(first_room, room), 1);
  const std::int64_t rx = std::max(std::max(first_room, room), 1);
  const std::int64_t max_width = rx + overflow_slack(rn, rx);

  // sum[k]: width of fragments before k with their spaces, so a line's width is a difference.
  std::vector<std::int64_t> sum(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) sum[k + 1] = sum[k] + fragments[k].width + fragments[k].space;

  std::vector<std::int64_t> best(n + 1, std::numeric_limits<std::int64_t>::max());
  std::vector<std::size_t> from(n + 1, 0);
  best[0] = 0;
  for (std::size_t j = 1; j <= n; ++j) {
    for (std::size_t i = j; i-- > 0;) {
      std::int64_t width = sum[j] - sum[i] - fragments[j - 1].space;
      if (i + 1 < j && (width > max_width || j - i > kMaxLineFragments)) break;
      LineShape line{width, i == 0 ? first_room : room, j == n, i + 1 == j,
                     fragments[j - 1].hyphen_split};
      std::int64_t cost = best[i] + line_cost(line);
      if (cost <= best[j]) {  // on a tie the earlier start, so the longer last line, wins
        best[j] = cost;
        from[j] = i;
      }
    }
  }
  std::vector<std::size_t> ends;
  for (std::size_t j = n; j > 0; j = from[j]) ends.push_back(j);
  std::reverse(ends.begin(), ends.end());
  return ends;
}

}  // namespace vantor::report

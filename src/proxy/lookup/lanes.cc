#include "proxy/lookup/lanes.h"

namespace vantor::proxy {

std::optional<Pick> next_pick(const std::vector<LaneLoad>& lanes, std::size_t idle_threads,
                              std::size_t threads, const PoolLimits& limits) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const LaneLoad& l = lanes[i];
    if (l.queued == 0 || l.running >= limits.per_lane) continue;
    if (!best || l.running < lanes[*best].running ||
        (l.running == lanes[*best].running && l.served < lanes[*best].served)) {
      best = i;
    }
  }
  if (!best) return std::nullopt;
  if (idle_threads > 0) return Pick{*best, false};
  // Past the cap only for a lane that has nothing running: the fewest-running choice above
  // then never passes such a lane over.
  if (threads < limits.threads || lanes[*best].running == 0) return Pick{*best, true};
  return std::nullopt;
}

}  // namespace vantor::proxy

// How the blocking pool shares its threads out among lanes of jobs: which lane's job runs
// next, and whether a thread has to be started for it. A pure function, so that the sharing
// can be shown case by case.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor::proxy {

// A lane of the blocking pool: its jobs wait only for each other and for free threads, never
// behind another lane's jobs. The lookups for the clients of one connect text are a lane;
// start-up and reloads (their file reads and listen lookups) are another, which no client's
// lookup enters.
struct Lane {
  enum class Kind : std::uint8_t { clients, control };
  Kind kind = Kind::clients;
  std::string name;

  friend auto operator<=>(const Lane&, const Lane&) = default;
};

// The lane of start-up and reloads.
inline Lane control_lane() { return Lane{Lane::Kind::control, {}}; }

struct PoolLimits {
  // Threads the pool starts at most, apart from the one that a lane with no job running
  // always gets.
  std::size_t threads = 64;
  // Jobs of one lane that run at once at most: a name that never answers holds this many
  // threads and no more.
  std::size_t per_lane = 16;
};

// What one lane has at a given moment.
struct LaneLoad {
  std::size_t queued = 0;
  std::size_t running = 0;
  // When its last job was handed out (a count that only grows): on a tie the lane that has
  // waited longest goes first.
  std::uint64_t served = 0;
};

struct Pick {
  std::size_t lane;  // index into the loads
  bool new_thread;   // no thread is idle: one must be started for the job
};

// The next job to hand out, if any: the first queued job of the lane with the fewest jobs
// running among those below `per_lane`, on an idle thread when there is one, otherwise on a
// new thread while the pool has fewer than `threads`, or past that when the lane has no job
// running at all. Nothing when no lane can run a job now.
std::optional<Pick> next_pick(const std::vector<LaneLoad>& lanes, std::size_t idle_threads,
                              std::size_t threads, const PoolLimits& limits);

}  // namespace vantor::proxy

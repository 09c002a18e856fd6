// The rule of the copies' time-outs, apart from the clocks and sockets that serve it. Nothing
// is timed per read or write: a sweep of a worker's connections, every sweep_period(), compares
// the byte counts that the copy keeps anyway with those of the last sweep, and a connection
// whose counts stood still for its time-out is closed. A connection is thus closed between its
// time-out and one period later. Pure values; a watch is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>

#include "proxy/limits/copy_limits.h"

namespace vantor::proxy {

using SweepClock = std::chrono::steady_clock;

// The time between sweeps of connections with `limits`: an eighth of the shortest time-out,
// from 10 ms to 1 s.
std::chrono::milliseconds sweep_period(const CopyLimits& limits);

class QuietWatch {
 public:
  QuietWatch(const CopyLimits& limits, SweepClock::time_point now);

  // A sweep at `now`: `moved`, the bytes written both ways so far; `half_closed`, whether one
  // direction has ended and the other not. Which time-out has run out, none while neither has.
  // The half-close time-out counts from the first sweep that saw the half-close.
  Expiry check(SweepClock::time_point now, std::uint64_t moved, bool half_closed);

 private:
  std::chrono::milliseconds idle_;  // zero: none
  std::chrono::milliseconds half_;  // zero: none
  std::uint64_t seen_ = 0;
  SweepClock::time_point quiet_since_;
  bool half_seen_ = false;
};

}  // namespace vantor::proxy

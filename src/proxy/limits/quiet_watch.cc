/*
 * Derives a sweep interval from a connection's limits and judges each sweep by one start of quiet,
 * which new bytes or the first half-close move on before both time-outs are measured from it.
 */
#include "proxy/limits/quiet_watch.h"

#include <algorithm>

namespace vantor::proxy {
namespace {

constexpr std::chrono::milliseconds kShortestPeriod{10};
constexpr std::chrono::milliseconds kLongestPeriod{1000};

}  // namespace

std::chrono::milliseconds sweep_period(const CopyLimits& limits) {
  // With no time-out set, this divides back to exactly 1 s.
  auto shortest = kLongestPeriod * 8;
  if (limits.idle_timeout) shortest = std::min(shortest, *limits.idle_timeout);
  if (limits.half_close_timeout) shortest = std::min(shortest, *limits.half_close_timeout);
  return std::clamp(shortest / 8, kShortestPeriod, kLongestPeriod);
}

QuietWatch::QuietWatch(const CopyLimits& limits, SweepClock::time_point now)
    : idle_(limits.idle_timeout.value_or(std::chrono::milliseconds(0))),
      half_(limits.half_close_timeout.value_or(std::chrono::milliseconds(0))),
      quiet_since_(now) {}

Expiry QuietWatch::check(SweepClock::time_point now, std::uint64_t moved, bool half_closed) {
  if (moved != seen_) {
    seen_ = moved;
    quiet_since_ = now;
  }
  // Only the first half-closed sweep restarts the quiet time; if later ones did too, it would
  // never add up.
  if (half_closed && !half_seen_) {
    half_seen_ = true;
    quiet_since_ = now;
  }
  const auto quiet = now - quiet_since_;
  // Tested before idle, so half_closed is reported when both have run out.
  if (half_seen_ && half_.count() > 0 && quiet >= half_) return Expiry::half_closed;
  if (idle_.count() > 0 && quiet >= idle_) return Expiry::idle;
  return Expiry::none;
}

}  // namespace vantor::proxy

/*
 * Turns microseconds since 1970 into UTC dates, times and day boundaries with integer arithmetic
 * alone. Counts are split with floor_div, so the remainder within a day is not negative even
 * before 1970. Both append functions go through civil_from_days and append_civil_date, so they
 * write the same date for the same time.
 */
#include "logging/utc_time.h"

#include <iterator>

namespace vantor::logging {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Division that rounds towards negative infinity, so times before 1970 fall on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Plain division truncates towards zero: -1 / 86'400 is 0, which would put the last second of
  // 1969 in 1970. The correction makes it -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days-to-civil algorithm),
// in 64 bits so that every representable time has a date.
CivilDate civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01 instead, so that a leap day ends its year. Day 0 becomes 719468: era 4,
  // doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t unix_micros(TimePoint t) { return t.time_since_epoch().count(); }

void append_civil_date(fmt::memory_buffer& out, const CivilDate& d) {
  auto it = std::back_inserter(out);
  if (d.year > 9999) {
    it = fmt::format_to(it, "+{}", d.year);
  } else if (d.year < 0) {
    it = fmt::format_to(it, "-{:04}", -d.year);
  } else {
    it = fmt::format_to(it, "{:04}", d.year);
  }
  fmt::format_to(it, "-{:02}-{:02}", d.month, d.day);
}

}  // namespace

TimePoint whole_micros(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

TimePoint system_now() { return whole_micros(std::chrono::system_clock::now()); }

void append_date(fmt::memory_buffer& out, TimePoint t) {
  append_civil_date(out, civil_from_days(floor_div(unix_micros(t), kMicrosPerDay)));
}

void append_timestamp(fmt::memory_buffer& out, TimePoint t) {
  const std::int64_t micros = unix_micros(t);
  const std::int64_t days = floor_div(micros, kMicrosPerDay);
  // One microsecond before 1970 has days -1 and in_day 86'399'999'999, which prints as
  // 23:59:59.999999.
  const std::int64_t in_day = micros - days * kMicrosPerDay;
  const std::int64_t seconds = in_day / kMicrosPerSecond;
  append_civil_date(out, civil_from_days(days));
  fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}.{:06}Z", seconds / 3600,
                 seconds / 60 % 60, seconds % 60, in_day % kMicrosPerSecond);
}

std::int64_t unix_seconds(TimePoint t) { return floor_div(unix_micros(t), kMicrosPerSecond); }

std::int64_t next_midnight(TimePoint t) {
  // A time exactly at midnight gives the following one: 86'400 yields 172'800.
  return (floor_div(unix_seconds(t), kSecondsPerDay) + 1) * kSecondsPerDay;
}

}  // namespace vantor::logging

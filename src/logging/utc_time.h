// UTC calendar arithmetic for log timestamps, file dates and day boundaries. Pure functions,
// valid for every time the system clock can hold (no calendar library, no time zone).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace vantor::logging {

// System-clock time in whole microseconds: wide enough for any year a log line may show.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// A source of the current time; injectable so that tests can fix or move it.
using Clock = std::function<TimePoint()>;

// `t` cut (never rounded) to whole microseconds, so a time is never shown later than it was.
TimePoint whole_micros(std::chrono::system_clock::time_point t);

// The system clock's current time, cut to whole microseconds.
TimePoint system_now();

// Appends the UTC date of `t` as year-month-day: four-digit year (a year above 9999 as "+"
// and the number, a negative year as "-" and four digits), two-digit month and day.
void append_date(fmt::memory_buffer& out, TimePoint t);

// Appends the UTC date and time of `t` as in "2025-03-01T09:15:02.123456Z".
void append_timestamp(fmt::memory_buffer& out, TimePoint t);

// Whole seconds since 1970-01-01 00:00:00 UTC, rounded towards the past.
std::int64_t unix_seconds(TimePoint t);

// 00:00:00 UTC of the day after the UTC day of `t`, in seconds since 1970.
std::int64_t next_midnight(TimePoint t);

}  // namespace vantor::logging

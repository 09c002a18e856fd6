// The keys of an entry's limits: how long a quiet or half-closed connection lives, when the
// system's keep-alive probes start, and how many connections the entry holds at once.
#include <fmt/format.h>

#include <chrono>

#include "config/duration.h"
#include "config/schema_parts.h"

namespace vantor::config {
namespace {

using toml::Value;

constexpr std::string_view kDurationExample = R"(a duration such as "500ms", "3s" or "2m")";
// The systems count keep-alive times in whole seconds, Linux up to 32767 of them.
constexpr std::chrono::seconds kLongestKeepalive{32767};
// A connection holds two descriptors; more than this would not fit any system's table.
constexpr std::int64_t kMostConnections = 1'000'000'000;

Result<Duration, TomlReadError> read_duration(const Value& v) {
  auto* text = std::get_if<std::string>(&v.data);
  if (text == nullptr) return Err{invalid_type(v, kDurationExample)};
  auto d = parse_duration(*text);
  if (!d) {
    auto wanted = d.error() == DurationError::too_long ? std::string("a shorter duration")
                                                       : std::string(kDurationExample);
    return Err{
        schema_error(fmt::format("invalid value: {}, expected {}", found(v), wanted), v.span)};
  }
  if (d->count() == 0) {
    return Err{schema_error(
        fmt::format("invalid value: {}, expected a duration of at least 1ms", found(v)), v.span)};
  }
  return Duration{*d, *text};
}

// Whole seconds from 1s to the systems' longest.
Result<Duration, TomlReadError> read_keepalive(const Value& v) {
  auto d = read_duration(v);
  if (!d) return d;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d->length);
  if (whole < std::chrono::seconds(1) || whole != d->length) {
    return Err{schema_error(
        fmt::format("invalid value: {}, expected a whole number of seconds, at least 1s", found(v)),
        v.span)};
  }
  if (whole > kLongestKeepalive) {
    return Err{schema_error(fmt::format("invalid value: {}, expected a duration of at most {}s",
                                        found(v), kLongestKeepalive.count()),
                            v.span)};
  }
  return d;
}

Result<std::int64_t, TomlReadError> read_count(const Value& v) {
  auto* i = std::get_if<std::int64_t>(&v.data);
  if (i == nullptr) return Err{invalid_type(v, "an integer")};
  if (*i < 1 || *i > kMostConnections) {
    return Err{schema_error(
        fmt::format("invalid value: {}, expected a count from 1 to {}", found(v), kMostConnections),
        v.span)};
  }
  return *i;
}

// Stores `read` in `field`, or passes its error on.
template <class T, class F>
Result<void, TomlReadError> store(Result<T, TomlReadError> read, F& field) {
  if (!read) return Err{std::move(read.error())};
  field = std::move(*read);
  return {};
}

}  // namespace

bool is_limit_option(std::string_view key) {
  return key == "idle_timeout" || key == "half_close_timeout" || key == "tcp_keepalive" ||
         key == "max_connections";
}

Result<void, TomlReadError> read_limit_option(const toml::Entry& e, Limits& limits) {
  if (e.key == "idle_timeout") return store(read_duration(e.value), limits.idle_timeout);
  if (e.key == "half_close_timeout") {
    return store(read_duration(e.value), limits.half_close_timeout);
  }
  if (e.key == "tcp_keepalive") return store(read_keepalive(e.value), limits.tcp_keepalive);
  return store(read_count(e.value), limits.max_connections);
}

}  // namespace vantor::config

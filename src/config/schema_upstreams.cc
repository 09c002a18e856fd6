// The keys of an entry's upstreams: `connect` as a string or a sequence of upstreams, how one
// is picked, and how long connects and checks may take.
#include <fmt/format.h>

#include "config/duration.h"
#include "config/schema_parts.h"

namespace vantor::config {
namespace {

using toml::Value;

// Upstreams one entry may have: the choosers track which were tried in one 64-bit word.
constexpr std::size_t kMaxUpstreams = 64;
constexpr std::string_view kDurationExample = R"(a duration such as "500ms", "3s" or "2m")";

// Both bounds are inclusive, and `what` only words the message. The variant is matched without
// conversion, so `1.0` fails as a wrong type, not as a value out of range. The callers here pass
// bounds no higher than 1000, which is why their casts to int lose nothing.
Result<std::int64_t, TomlReadError> read_integer(const Value& v, std::string_view what,
                                                 std::int64_t low, std::int64_t high) {
  auto* i = std::get_if<std::int64_t>(&v.data);
  if (i == nullptr) return Err{invalid_type(v, "an integer")};
  if (*i < low || *i > high) {
    return Err{schema_error(
        fmt::format("invalid value: {}, expected {} from {} to {}", found(v), what, low, high),
        v.span)};
  }
  return *i;
}

Result<bool, TomlReadError> read_bool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.data)) return *b;
  return Err{invalid_type(v, "a boolean")};
}

}  // namespace

// Accepts strings only, so a bare `5` is a type error. The value must lie from `least` to `most`,
// both included, and each way of missing that has its own message.
Result<std::chrono::milliseconds, TomlReadError> read_duration(const Value& v,
                                                               std::chrono::milliseconds least,
                                                               std::chrono::milliseconds most) {
  auto* text = std::get_if<std::string>(&v.data);
  if (text == nullptr) return Err{invalid_type(v, kDurationExample)};
  auto d = parse_duration(*text);
  // `!d` has to come first, since `*d` exists only after a successful parse. Text of the wrong
  // form, such as "5" or "3 s", is answered with the example; a well-formed but excessive
  // "9999999999999h" is told to be shorter.
  if (!d || *d > most) {
    auto wanted = !d && d.error() == DurationError::form ? std::string(kDurationExample)
                                                         : std::string("a shorter duration");
    return Err{
        schema_error(fmt::format("invalid value: {}, expected {}", found(v), wanted), v.span)};
  }
  // Reached only with a parsed duration no longer than `most`. With `least` at 1ms, "0s" and "0ms"
  // parse well and are turned down here.
  if (*d < least) {
    return Err{schema_error(fmt::format("invalid value: {}, expected a duration of at least {}ms",
                                        found(v), least.count()),
                            v.span)};
  }
  return *d;
}

namespace {

// An upstream written as a table: `address`, and the optional `weight` and `backup`.
Result<Upstream, TomlReadError> read_upstream_table(const toml::Table& table,
                                                    std::optional<toml::Span> span) {
  Upstream up;
  // Tracked apart from `up.address`, so that an address written as an empty string still counts as
  // given.
  bool has_address = false;
  for (const toml::Entry& e : table.entries()) {
    // Starts as success and is replaced only by a failed read. A key that matches no branch, such
    // as `other = 1`, therefore passes the check below and is ignored.
    Result<void, TomlReadError> read;
    if (e.key == "address") {
      auto text = read_string(e.value);
      if (text)
        up.address = std::move(*text), has_address = true;
      else
        read = Err{std::move(text.error())};
    } else if (e.key == "weight") {
      auto weight = read_integer(e.value, "a weight", 1, 1000);
      if (weight)
        up.weight = static_cast<int>(*weight);
      else
        read = Err{std::move(weight.error())};
    } else if (e.key == "backup") {
      auto backup = read_bool(e.value);
      if (backup)
        up.backup = *backup;
      else
        read = Err{std::move(backup.error())};
    }
    // Puts the key in front of the error's path while `e` is at hand: a bad weight ends up as
    // proxy, connect, weight.
    if (!read) return Err{under_key(std::move(read.error()), e)};
  }
  // Can only be decided after the loop, because `address` may follow the other keys. No value
  // exists to point at, so the error takes the span of the whole table.
  if (!has_address) return Err{schema_error("missing field `address`", span)};
  return up;
}

// A plain string is short for a table with only `address`: weight and backup keep their defaults.
Result<Upstream, TomlReadError> read_upstream(const Value& v) {
  if (auto* text = std::get_if<std::string>(&v.data)) return Upstream{*text};
  if (auto* table = std::get_if<toml::Table>(&v.data)) return read_upstream_table(*table, v.span);
  return Err{invalid_type(v, "a string or struct Upstream")};
}

// Names must match exactly, case included. A value that is not a string fails in read_string with
// a type error, before the list of choices is offered.
Result<Balance, TomlReadError> read_balance(const Value& v) {
  auto text = read_string(v);
  if (!text) return Err{std::move(text.error())};
  if (*text == "first") return Balance::first;
  if (*text == "round_robin") return Balance::round_robin;
  if (*text == "least_connections") return Balance::least_connections;
  if (*text == "client_address") return Balance::client_address;
  return Err{schema_error(
      fmt::format("invalid value: {}, expected `first`, `round_robin`, `least_connections` or "
                  "`client_address`",
                  found(v)),
      v.span)};
}

// One key of `health_check` into `check`; other keys are ignored.
Result<void, TomlReadError> read_check_key(const toml::Entry& e, HealthCheck& check) {
  using std::chrono::milliseconds;
  if (e.key == "interval" || e.key == "timeout") {
    auto d = read_duration(e.value, milliseconds(1));
    if (!d) return Err{std::move(d.error())};
    (e.key == "interval" ? check.interval : check.timeout) = *d;
  } else if (e.key == "rise" || e.key == "fall") {
    // Zero is refused for both counts, unlike `max_fails`, which may be 0.
    auto n = read_integer(e.value, "a count", 1, 1000);
    if (!n) return Err{std::move(n.error())};
    (e.key == "rise" ? check.rise : check.fall) = static_cast<int>(*n);
  }
  return {};
}

Result<HealthCheck, TomlReadError> read_health_check(const Value& v) {
  auto* table = std::get_if<toml::Table>(&v.data);
  if (table == nullptr) return Err{invalid_type(v, "struct HealthCheck")};
  // Begins with the defaults and overwrites only the keys present, so an empty table gives a check
  // made wholly of defaults.
  HealthCheck check;
  for (const toml::Entry& e : table->entries()) {
    auto read = read_check_key(e, check);
    if (!read) return Err{under_key(std::move(read.error()), e)};
  }
  return check;
}

}  // namespace

// Fills both `connect`, the text form, and `upstreams`, which must describe the same list. An
// error leaves `proxy` as it was, because the sequence is gathered in locals and stored only once
// each item has been read.
Result<void, TomlReadError> read_connect(const Value& v, Proxy& proxy) {
  if (auto* text = std::get_if<std::string>(&v.data)) {
    proxy.connect = *text;
    proxy.upstreams = {Upstream{*text}};
    return {};
  }
  auto* array = std::get_if<toml::Array>(&v.data);
  if (array == nullptr) return Err{invalid_type(v, "a string or a sequence")};
  // Checked before any item is read, so a list of 65 reports its length even if an item is also
  // malformed.
  if (array->items.empty() || array->items.size() > kMaxUpstreams) {
    return Err{schema_error(fmt::format("invalid length {}, expected from 1 to {} upstreams",
                                        array->items.size(), kMaxUpstreams),
                            v.span)};
  }
  std::vector<Upstream> upstreams;
  std::string text;
  for (const Value& item : array->items) {
    auto up = read_upstream(item);
    // The item's position is not added to the key path; the span alone tells which upstream
    // failed.
    if (!up) return Err{std::move(up.error())};
    // The address must be copied before `*up` is moved from on the next line. Two items 'a:1' and
    // 'b:2' give "a:1, b:2".
    text += (text.empty() ? "" : ", ") + up->address;
    upstreams.push_back(std::move(*up));
  }
  proxy.connect = std::move(text);
  proxy.upstreams = std::move(upstreams);
  return {};
}

// Must list the same keys as the branches of read_upstream_option, which returns success for a key
// it does not know: one added only here would have no effect. `connect` is absent because
// read_connect handles it.
bool is_upstream_option(std::string_view key) {
  return key == "balance" || key == "connect_timeout" || key == "max_fails" ||
         key == "fail_timeout" || key == "health_check";
}

// Errors leave without `e.key` in their path, so the caller has to add it; keys inside
// `health_check` are already added by read_health_check.
Result<void, TomlReadError> read_upstream_option(const toml::Entry& e, Proxy& proxy) {
  using std::chrono::milliseconds;
  if (e.key == "balance") {
    auto balance = read_balance(e.value);
    if (!balance) return Err{std::move(balance.error())};
    proxy.balance = *balance;
  } else if (e.key == "connect_timeout" || e.key == "fail_timeout") {
    auto d = read_duration(e.value, milliseconds(1));
    if (!d) return Err{std::move(d.error())};
    if (e.key == "connect_timeout")
      proxy.connect_timeout = *d;
    else
      proxy.fail_timeout = *d;
  } else if (e.key == "max_fails") {
    auto n = read_integer(e.value, "a count", 0, 1000);
    if (!n) return Err{std::move(n.error())};
    proxy.max_fails = static_cast<int>(*n);
  } else if (e.key == "health_check") {
    auto check = read_health_check(e.value);
    if (!check) return Err{std::move(check.error())};
    // Set even when the table is empty, so writing `health_check` at all is what makes the
    // optional hold a value.
    proxy.health_check = *check;
  }
  return {};
}

}  // namespace vantor::config

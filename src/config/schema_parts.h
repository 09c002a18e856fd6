// What the readers of an entry's keys share: the texts of their errors. Used by schema.cc and
// schema_limits.cc and schema_upstreams.cc only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "config/toml.h"
#include "config/toml_error.h"

namespace vantor::config {

// `s` in double quotes, with escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view s);
// How a type error names the value it found: string "x", integer `1`, map...
std::string found(const toml::Value& v);
TomlReadError schema_error(std::string reason, std::optional<toml::Span> span);
// "invalid type: <found>, expected <wanted>", under the value.
TomlReadError invalid_type(const toml::Value& v, std::string_view wanted);
// An error leaving the value under `key`: the key joins the front of its path, and its span
// stands in when the value had none.
TomlReadError under_key(TomlReadError e, const toml::Entry& entry);
Result<std::string, TomlReadError> read_string(const toml::Value& v);
// A duration text from `least` to `most`, with the texts every duration key's errors share.
Result<std::chrono::milliseconds, TomlReadError> read_duration(
    const toml::Value& v, std::chrono::milliseconds least,
    std::chrono::milliseconds most = std::chrono::milliseconds::max());

// Reads `connect`, a string or a sequence of upstreams, into `proxy`.
Result<void, TomlReadError> read_connect(const toml::Value& v, Proxy& proxy);
// Whether `key` is one of the keys read_upstream_option() reads.
bool is_upstream_option(std::string_view key);
// Reads `balance`, `connect_timeout`, `max_fails`, `fail_timeout` or `health_check`.
Result<void, TomlReadError> read_upstream_option(const toml::Entry& e, Proxy& proxy);
// Whether `key` is one of the keys read_limit_option() reads.
bool is_limit_option(std::string_view key);
// Reads `idle_timeout`, `half_close_timeout`, `tcp_keepalive` or `max_connections`.
Result<void, TomlReadError> read_limit_option(const toml::Entry& e, Limits& limits);

}  // namespace vantor::config

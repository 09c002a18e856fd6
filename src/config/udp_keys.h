// The keys that make an entry a UDP one, and the keys that belong to one protocol only. Pure
// functions, used by the schema reader.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace vantor::config {

// The widest `udp_max_sessions`: each session holds a socket of its own.
inline constexpr std::int64_t kMaxUdpSessions = 1'000'000;

// The error of a UDP entry whose `connect` is a sequence of upstreams.
inline constexpr std::string_view kUdpConnectError =
    "a UDP entry's `connect` is one address: several upstreams are for TCP entries";

// Reads a `udp_timeout` text: a whole number above zero and its unit, `ms`, `s`, `m` or `h`
// ("60s", "500ms"). Nothing for any other text, or for one past about thirty years.
std::optional<std::chrono::milliseconds> parse_udp_timeout(std::string_view text);

// The error text for `key` on an entry of `protocol`, when the key belongs to the other
// protocol; nothing when it may stand there.
std::optional<std::string> protocol_key_error(Protocol protocol, std::string_view key);

}  // namespace vantor::config

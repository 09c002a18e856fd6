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

// The longest `udp_timeout`, about thirty years: a session's last datagram plus the timeout
// is a time on the steady clock, which a timeout near the clock's own range would overflow.
inline constexpr std::chrono::milliseconds kLongestUdpTimeout{1'000'000'000'000};

// The error text for `key` on an entry of `protocol`, when the key belongs to the other
// protocol; nothing when it may stand there.
std::optional<std::string> protocol_key_error(Protocol protocol, std::string_view key);

}  // namespace vantor::config

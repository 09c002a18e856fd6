// What an entry allows each of its connections once the copy runs: how long it may stay quiet,
// or quiet with one side ended, and when the system's keep-alive probes start. Plain values,
// read-only once made; a connection keeps the ones it started with.
#pragma once

#include <chrono>
#include <optional>

namespace vantor::proxy {

// Why a copy ended without a failure before both streams had: a time-out of its limits.
enum class Expiry { none, idle, half_closed };

struct CopyLimits {
  // No byte either way for this long: both sides are closed.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // One side ended its stream and the other has sent nothing for this long: closed.
  std::optional<std::chrono::milliseconds> half_close_timeout;
  // Keep-alive probes on both sockets, the first after this long.
  std::optional<std::chrono::seconds> keepalive;

  bool times_out() const { return idle_timeout || half_close_timeout; }
};

}  // namespace vantor::proxy

// TCP keep-alive through the system's own probes, which Asio cannot tune: when the first probe
// goes out on a quiet connection, how often the next ones follow and how many may go
// unanswered before the system ends the connection, whose next read or write then fails.
// Thread-safe; implemented in posix/keepalive.cc and windows/keepalive.cc.
#pragma once

#include <chrono>
#include <optional>

#include "base/result.h"
#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

// Probes every 10 s after the first; three unanswered ones end the connection.
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr int kKeepaliveProbes = 3;

// Each time and the count: nothing where the system cannot read it back (Wine's sockets).
struct Keepalive {
  bool on = false;
  std::optional<std::chrono::seconds> idle;      // quiet time before the first probe
  std::optional<std::chrono::seconds> interval;  // between probes
  std::optional<int> probes;                     // unanswered probes that end the connection
};

// Switches keep-alive on for the connected socket `s`: the first probe after `idle`, then
// every kKeepaliveInterval, kKeepaliveProbes unanswered ones ending it. Where the system cannot
// set the count (Windows before 10 version 1709) it keeps its own, 10 probes.
Result<void, OsError> set_keepalive(NativeSocket s, std::chrono::seconds idle);

// What keep-alive on `s` is set to, as the system reads it back. For tests.
Result<Keepalive, OsError> keepalive_of(NativeSocket s);

}  // namespace vantor::platform

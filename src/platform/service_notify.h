// Telling a service manager how the program is doing: on Linux, systemd's notification socket
// (NOTIFY_SOCKET), one datagram per message; elsewhere nothing, since the Windows service
// reports its states through its own control (windows/service.cc). Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantor::platform {

// Sends `state` (lines such as "READY=1\nSTATUS=...") to the socket that NOTIFY_SOCKET names:
// a path, or an abstract socket when it starts with '@'. Nothing when the variable is unset or
// on systems without such a manager; a send that fails is ignored, as the manager then learns
// nothing it could act on.
void notify_service_manager(std::string_view state);

// The monotonic clock in microseconds, as a service manager reads it (CLOCK_MONOTONIC on Linux).
std::uint64_t monotonic_microseconds();

}  // namespace vantor::platform

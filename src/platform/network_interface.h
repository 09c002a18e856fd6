// Network interfaces by name, for the zones of link-local addresses: the scope id of such an
// address is the index of the interface it belongs to, on POSIX and on Windows alike.
// Implemented in posix/ and windows/; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantor::platform {

// The index of the network interface called `name` now, which is the scope id the system gives
// a link-local peer on that interface. POSIX: the kernel's name ("eth0"). Windows: the alias
// the system's settings show ("Ethernet"), else the interface's NDIS name ("ethernet_32769").
// Nothing when no interface has that name, or `name` cannot be one (empty, or holding a NUL).
std::optional<std::uint32_t> interface_index(std::string_view name);

}  // namespace vantor::platform

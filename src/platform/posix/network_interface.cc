/*
 * Looks up the kernel's index for an interface name and gives nothing when there is none.
 */
#include "platform/network_interface.h"

#include <net/if.h>

#include <string>

namespace vantor::platform {

std::optional<std::uint32_t> interface_index(std::string_view name) {
  // The C string would end at a NUL, so "lo\0x" would find "lo".
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  unsigned index = ::if_nametoindex(std::string(name).c_str());
  if (index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

}  // namespace vantor::platform

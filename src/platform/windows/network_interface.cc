// Interface names on Windows: an interface has an alias, the name its settings show and a user
// may change ("Ethernet 2"), and a fixed NDIS name ("ethernet_32769", the one if_nametoindex()
// takes). Both lead to the interface's LUID and from there to its index, which is the zone id
// Windows gives a link-local address on that interface.
#include "platform/network_interface.h"

#include <iphlpapi.h>
#include <winsock2.h>

#include <string>

#include "platform/windows/wide.h"

namespace vantor::platform {
namespace {

std::optional<std::uint32_t> index_of(const NET_LUID& luid) {
  NET_IFINDEX index = 0;
  if (::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR || index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

}  // namespace

std::optional<std::uint32_t> interface_index(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  NET_LUID luid{};
  if (::ConvertInterfaceAliasToLuid(to_wide(name).c_str(), &luid) == NO_ERROR) {
    return index_of(luid);
  }
  if (::ConvertInterfaceNameToLuidA(std::string(name).c_str(), &luid) == NO_ERROR) {
    return index_of(luid);
  }
  return std::nullopt;
}

}  // namespace vantor::platform

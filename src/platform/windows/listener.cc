// A socket belongs to one completion port on Windows, so a listening socket is not shared
// between event loops: one loop accepts and hands connections on.
#include <winsock2.h>

#include "platform/platform.h"

namespace vantor::platform {

std::optional<NativeSocket> share_listener(NativeSocket) { return std::nullopt; }

void close_socket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

}  // namespace vantor::platform

// A socket belongs to one completion port on Windows, so a listening socket is not shared
// between event loops: one loop accepts and hands connections on. A bind already succeeds over
// connections in TIME_WAIT, and SO_REUSEADDR would let a second listener take the address.
#include <winsock2.h>

#include "platform/platform.h"

namespace vantor::platform {

std::optional<NativeSocket> share_listener(NativeSocket) { return std::nullopt; }

void close_socket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

Result<void, OsError> allow_rebind(NativeSocket) { return {}; }

}  // namespace vantor::platform

// Windows has no pipe between sockets: make() gives nothing and the relay copies through a
// buffer of its own. The other members exist only so that the interface links.
#include <winsock2.h>

#include "platform/errors.h"
#include "platform/sockets.h"
#include "platform/splicer.h"

namespace vantor::platform {

bool Splicer::supported() { return false; }

void Splicer::close() {}

std::optional<Splicer> Splicer::make(std::size_t) { return std::nullopt; }

Result<std::size_t, OsError> Splicer::fill(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }

Result<std::size_t, OsError> Splicer::drain(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }

bool Splicer::would_block(OsError e) { return e.code == WSAEWOULDBLOCK; }

}  // namespace vantor::platform

// Windows has no edge-triggered poller that an event loop can wait on beside its completion
// port: the relay there waits through the run time's own operations.
#include <winsock2.h>

#include "platform/errors.h"
#include "platform/poller.h"
#include "platform/sockets.h"

namespace vantor::platform {

bool Poller::supported() { return false; }
Result<Poller, OsError> Poller::make() { return Err{OsError{WSAEOPNOTSUPP}}; }
void Poller::close() {}
Result<void, OsError> Poller::add(NativeSocket, void*) { return Err{OsError{WSAEOPNOTSUPP}}; }
Result<void, OsError> Poller::add_once(NativeSocket, void*) { return Err{OsError{WSAEOPNOTSUPP}}; }
Result<void, OsError> Poller::watch_again(NativeSocket, void*) {
  return Err{OsError{WSAEOPNOTSUPP}};
}
Result<void, OsError> Poller::add_listener(NativeSocket, void*) {
  return Err{OsError{WSAEOPNOTSUPP}};
}
Result<void, OsError> Poller::remove(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }
std::size_t Poller::poll(std::span<Event>) { return 0; }

}  // namespace vantor::platform

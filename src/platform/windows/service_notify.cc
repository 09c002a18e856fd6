// The Windows service reports its states through its control handler (service.cc); there is no
// notification socket to write to.
#include "platform/service_notify.h"

#include <windows.h>

namespace vantor::platform {

void notify_service_manager(std::string_view) {}

std::uint64_t monotonic_microseconds() { return ::GetTickCount64() * 1000u; }

}  // namespace vantor::platform

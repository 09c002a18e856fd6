// POSIX has no service manager that a program must answer: a service unit runs the console
// program as it is and stops it with SIGTERM.
#include "platform/process.h"

namespace vantor::platform {

std::optional<int> run_as_service(std::function<int()>) { return std::nullopt; }

bool is_service() { return false; }

}  // namespace vantor::platform

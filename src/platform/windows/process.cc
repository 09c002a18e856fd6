// Ending the process and its descriptor limit on Windows.
#include <cstdlib>
#include <optional>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/windows/service.h"

namespace vantor::platform {

void end_process(int exit_code) {
  // A service that ends from inside its program must still tell the service manager why
  // before the process is gone; one whose program returned has told it already.
  report_service_stop(exit_code);
  std::_Exit(exit_code);
}

// Sockets are handles, which have no per-process limit to raise.
Result<void, OsError> raise_descriptor_limit() { return {}; }

// Handles are not numbered as descriptors are, and the system's handle count includes its own.
std::optional<std::size_t> open_descriptor_count() { return std::nullopt; }

}  // namespace vantor::platform

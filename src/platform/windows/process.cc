// Ending the process and its descriptor limit on Windows.
#include <cstdlib>

#include "platform/platform.h"

namespace vantor::platform {

void end_process(int exit_code) { std::_Exit(exit_code); }

// Sockets are handles, which have no per-process limit to raise.
Result<void, OsError> raise_descriptor_limit() { return {}; }

}  // namespace vantor::platform

// How the console control handler is put in place, with the system's calls handed in so that a
// test can see their order. Stateless; thread-safe as the calls are.
#pragma once

#include <functional>

#include "base/result.h"
#include "platform/errors.h"

namespace vantor::platform {

// The two uses of SetConsoleCtrlHandler: with no handler and FALSE, which lets Ctrl-C reach the
// process's handlers again, and with the program's handler and TRUE, which adds it. Each
// answers whether the system succeeded, its error left as the thread's last error.
struct ConsoleHandlerCalls {
  std::function<bool()> allow_ctrl_c;
  std::function<bool()> add_handler;
};

// Makes Ctrl-C reach the handler even when the process inherited "ignore Ctrl-C" (started with
// `start /b` or in a new process group), then adds the handler: the addition's system error,
// or success. A failure to allow Ctrl-C leaves the handler in place for every other event.
Result<void, OsError> install_console_handler(const ConsoleHandlerCalls& calls);

}  // namespace vantor::platform

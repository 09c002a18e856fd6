// Ctrl-C on Windows through a console control handler (a service's stop controls instead), and
// a service's request to reload. The system runs the handler on a thread of its own for every
// console event.
#include <windows.h>

#include <mutex>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/windows/console_handler.h"
#include "platform/windows/service.h"

namespace vantor::platform {
namespace {

// Written once, before the control handler is installed; only read afterwards.
std::function<bool()>* g_handler = nullptr;

// Takes every console event, but only Ctrl-C can be handled: Ctrl-Break, closing the console,
// log-off and shutdown, and a Ctrl-C nobody took, go on to the system's default handling,
// which ends the process.
BOOL WINAPI on_control_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  return (*g_handler)() ? TRUE : FALSE;
}

}  // namespace

Result<void, OsError> install_console_handler(const ConsoleHandlerCalls& calls) {
  // The "ignore Ctrl-C" flag is inherited and stops the event before any handler sees it; it
  // goes first, so that no Ctrl-C after the handler's addition is lost to it.
  (void)calls.allow_ctrl_c();
  if (!calls.add_handler()) return Err{last_error()};
  return {};
}

Result<void, OsError> on_ctrl_c(std::function<bool()> handler) {
  static std::once_flag once;
  static OsError failure{0};
  std::call_once(once, [&] {
    // A service has no console; the manager's requests to stop stand for Ctrl-C.
    if (is_service()) return serve_stops(std::move(handler));
    // Leaked on purpose: the system may call the handler until the very end of the process.
    g_handler = new std::function<bool()>(std::move(handler));
    auto installed = install_console_handler(
        {.allow_ctrl_c = [] { return SetConsoleCtrlHandler(nullptr, FALSE) != 0; },
         .add_handler = [] { return SetConsoleCtrlHandler(on_control_event, TRUE) != 0; }});
    if (!installed) failure = installed.error();
  });
  if (failure.code != 0) return Err{failure};
  return {};
}

Result<void, OsError> on_reload(std::function<void()> handler) {
  // A console has no reload request: Ctrl-Break and the others keep their meaning.
  static std::once_flag once;
  std::call_once(once, [&] {
    if (is_service()) serve_reloads(std::move(handler));
  });
  return {};
}

// Windows has no signal for a write to a closed pipe: the write simply fails.
void ignore_broken_pipes() {}

}  // namespace vantor::platform

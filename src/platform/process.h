// The process and its life: Ctrl-C and reload requests, the service manager, descriptors, broken
// pipes and the exit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "base/result.h"
#include "platform/errors.h"

namespace vantor::platform {

// Installs, once per process, the handler of Ctrl-C (POSIX: SIGINT and SIGTERM; a Windows
// service: the stop, shutdown and preshutdown controls, and the service counts as running from
// here on). `handler` runs on a thread of its own for each event and returns true when someone
// took the event; when it returns false the system's default handling ends the process (a
// service ignores the control instead).
Result<void, OsError> on_ctrl_c(std::function<bool()> handler);

// Installs, once per process, the handler of requests to reload the configuration: SIGHUP on
// POSIX; on a Windows service the paramchange control, which the service accepts from then on
// (from running on, when it does not run yet). A Windows console has no such request, and there
// this does nothing. Until it is called, such a request keeps the system's default meaning
// (POSIX: SIGHUP ends the process). `handler` runs on a thread of the system's or of its own,
// must return soon, and is called once per request, while requests that come close together
// may be delivered as one. A later call installs nothing and returns the first one's outcome.
Result<void, OsError> on_reload(std::function<void()> handler);

// Ends the process with `exit_code` at once: no static destructor and no exit handler runs, so
// none can race with threads that still run. Text written through write_stream has already
// reached the system and is not lost. A service first reports that it stopped, with this code,
// unless it has already done so.
[[noreturn]] void end_process(int exit_code);

// How many descriptors the process has open, where the system lists them (Linux); nothing
// elsewhere. For tests that check that nothing is left open.
std::optional<std::size_t> open_descriptor_count();

// Raises the process's soft limit on open descriptors to its hard limit, so that the number of
// connections is not capped by a login's low default. Nothing to do on Windows.
Result<void, OsError> raise_descriptor_limit();

// When the service manager started this process (Windows only; POSIX never does), runs
// `program` as the service under its control, blocks until it has stopped, and returns the
// exit code; otherwise returns nothing at once, and the caller goes on as a console program.
// As a service: start-pending is reported before `program` runs, running once it calls
// on_ctrl_c(), and stopped when it returns, with an exit code other than 0 as the service's own
// code. A service has no standard streams: until it runs, what the program writes to them is
// kept, and if it stops before it ran, that text goes to the system's event log.
std::optional<int> run_as_service(std::function<int()> program);

// True while the process runs as a service.
bool is_service();

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (POSIX: SIGPIPE is ignored unless someone installed a handler). Idempotent.
void ignore_broken_pipes();

}  // namespace vantor::platform

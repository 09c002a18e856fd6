// What the other Windows implementation files ask of the service: its stop and reload controls
// and its missing standard streams. Thread-safe.
#pragma once

#include <functional>
#include <string_view>

namespace vantor::platform {

// Hands the service's stop, shutdown and preshutdown controls to `handler` and reports the
// service running. Call only while is_service().
void serve_stops(std::function<bool()> handler);

// Hands the service's paramchange control to `handler`, which the service accepts from then on.
// Call only while is_service().
void serve_reloads(std::function<void()> handler);

// Reports the service stopped with `exit_code`, unless it has already done so. Does nothing when
// the process is no service.
void report_service_stop(int exit_code);

// Keeps `text`, written to a standard stream by a service that has not run yet, for the event
// log. Does nothing once the service runs, or when the process is no service.
void keep_service_output(std::string_view text);

}  // namespace vantor::platform

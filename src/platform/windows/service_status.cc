#include "platform/windows/service_status.h"

#include <windows.h>

#include <utility>

namespace vantor::platform {
namespace {

static_assert(kServiceStopped == SERVICE_STOPPED && kServiceStartPending == SERVICE_START_PENDING &&
              kServiceStopPending == SERVICE_STOP_PENDING && kServiceRunning == SERVICE_RUNNING);
static_assert(kControlStop == SERVICE_CONTROL_STOP &&
              kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN &&
              kControlPreshutdown == SERVICE_CONTROL_PRESHUTDOWN);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN &&
              kAcceptPreshutdown == SERVICE_ACCEPT_PRESHUTDOWN);
static_assert(kCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED &&
              kServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);

// Start-up resolves host names and opens the log file; stopping waits up to about a second
// for the file log. The hints only tell the manager how long to wait before it may give up.
constexpr std::uint32_t kStartHintMs = 30000;
constexpr std::uint32_t kStopHintMs = 10000;

}  // namespace

ServiceStatusKeeper::ServiceStatusKeeper(std::function<void(const ServiceStatus&)> report)
    : report_(std::move(report)) {}

void ServiceStatusKeeper::starting() {
  std::lock_guard lock(mu_);
  status_ = ServiceStatus{kServiceStartPending, 0, kNoError, 0, 1, kStartHintMs};
  report_locked();
}

void ServiceStatusKeeper::running(std::function<bool()> stop) {
  std::lock_guard lock(mu_);
  if (status_.state != kServiceStartPending) return;
  stop_ = std::move(stop);
  status_ = ServiceStatus{
      kServiceRunning, kAcceptStop | kAcceptShutdown | kAcceptPreshutdown, kNoError, 0, 0, 0};
  report_locked();
}

std::uint32_t ServiceStatusKeeper::control(std::uint32_t code) {
  std::lock_guard lock(mu_);
  switch (code) {
    case kControlStop:
    case kControlShutdown:
    case kControlPreshutdown:
      // Taken under the lock, so the program cannot report stopped before stop-pending is out.
      if (status_.state == kServiceRunning && stop_()) {
        status_ = ServiceStatus{kServiceStopPending, 0, kNoError, 0, 1, kStopHintMs};
        report_locked();
      }
      return kNoError;
    case kControlInterrogate:
      report_locked();
      return kNoError;
    default:
      return kCallNotImplemented;
  }
}

void ServiceStatusKeeper::stopped(int exit_code) {
  std::lock_guard lock(mu_);
  status_ = ServiceStatus{kServiceStopped,
                          0,
                          exit_code == 0 ? kNoError : kServiceSpecificError,
                          static_cast<std::uint32_t>(exit_code),
                          0,
                          0};
  report_locked();
}

void ServiceStatusKeeper::report_locked() { report_(status_); }

}  // namespace vantor::platform

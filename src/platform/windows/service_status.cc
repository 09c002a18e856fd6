/*
 * Turns what happens to the service into status reports. Each public method takes `mu_`, decides
 * from the current state whether the event counts, and passes a new status to change_locked(),
 * which stores it, notes the time and reports it. The report, stop and reload callbacks run with
 * that lock held, so none of them may call back into the keeper: `mu_` is not recursive.
 */
#include "platform/windows/service_status.h"

#include <windows.h>

#include <utility>

namespace vantor::platform {
namespace {

// The header repeats the system's numbers so that it can do without windows.h; these checks stop
// the build if one differs.
static_assert(kServiceStopped == SERVICE_STOPPED && kServiceStartPending == SERVICE_START_PENDING &&
              kServiceStopPending == SERVICE_STOP_PENDING && kServiceRunning == SERVICE_RUNNING);
static_assert(kControlStop == SERVICE_CONTROL_STOP &&
              kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN &&
              kControlPreshutdown == SERVICE_CONTROL_PRESHUTDOWN);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN &&
              kAcceptPreshutdown == SERVICE_ACCEPT_PRESHUTDOWN);
static_assert(kControlParamChange == SERVICE_CONTROL_PARAMCHANGE &&
              kAcceptParamChange == SERVICE_ACCEPT_PARAMCHANGE);
static_assert(kCallNotImplemented == ERROR_CALL_NOT_IMPLEMENTED &&
              kServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);

// A checkpoint comes at most one tick after kCheckPointEvery has passed; the hint leaves room
// for three such gaps, so a late tick or two is not taken for a hang.
static_assert(std::chrono::milliseconds(kPendingWaitHintMs) >= 3 * (kCheckPointEvery + kTickEvery));
static_assert(kTickEvery < kCheckPointEvery);

bool is_pending(std::uint32_t state) {
  return state == kServiceStartPending || state == kServiceStopPending;
}

}  // namespace

ServiceStatusKeeper::ServiceStatusKeeper(std::function<void(const ServiceStatus&)> report,
                                         Clock now)
    : report_(std::move(report)), now_(std::move(now)) {}

void ServiceStatusKeeper::starting() {
  std::lock_guard lock(mu_);
  change_locked(ServiceStatus{kServiceStartPending, 0, kNoError, 0, 1, kPendingWaitHintMs});
}

void ServiceStatusKeeper::running(std::function<bool()> stop) {
  std::lock_guard lock(mu_);
  // A second registration, or one that comes once a stop is pending, must not put the service back
  // to running.
  if (status_.state != kServiceStartPending) return;
  stop_ = std::move(stop);
  change_locked(ServiceStatus{kServiceRunning, running_controls(), kNoError, 0, 0, 0});
}

void ServiceStatusKeeper::serve_reloads(std::function<void()> reload) {
  std::lock_guard lock(mu_);
  // Kept in any state: before running nothing is reported, and running() later picks the handler
  // up through running_controls().
  reload_ = std::move(reload);
  if (status_.state != kServiceRunning) return;
  ServiceStatus next = status_;
  next.controls_accepted = running_controls();
  change_locked(next);
}

std::uint32_t ServiceStatusKeeper::running_controls() const {
  std::uint32_t accepted = kAcceptStop | kAcceptShutdown | kAcceptPreshutdown;
  if (reload_) accepted |= kAcceptParamChange;
  return accepted;
}

std::uint32_t ServiceStatusKeeper::control(std::uint32_t code) {
  std::lock_guard lock(mu_);
  switch (code) {
    case kControlStop:
    case kControlShutdown:
    case kControlPreshutdown:
      // Taken under the lock, so the program cannot report stopped before stop-pending is out.
      if (status_.state == kServiceRunning && stop_()) {
        change_locked(ServiceStatus{kServiceStopPending, 0, kNoError, 0, 1, kPendingWaitHintMs});
      }
      // Also the answer when the handler declines or the service is not running; the state then
      // stays as it was.
      return kNoError;
    case kControlParamChange:
      if (status_.state != kServiceRunning || !reload_) return kCallNotImplemented;
      reload_();
      return kNoError;
    case kControlInterrogate:
      // Bypasses change_locked(), so being asked does not put off the next checkpoint.
      report_locked();
      return kNoError;
    default:
      return kCallNotImplemented;
  }
}

void ServiceStatusKeeper::stopped(int exit_code) {
  std::lock_guard lock(mu_);
  // Exit code 0 gives kNoError; 2 gives kServiceSpecificError with 2 as the service's own code.
  change_locked(ServiceStatus{kServiceStopped, 0, exit_code == 0 ? kNoError : kServiceSpecificError,
                              static_cast<std::uint32_t>(exit_code), 0, 0});
}

void ServiceStatusKeeper::tick() {
  std::lock_guard lock(mu_);
  if (!is_pending(status_.state) || now_() - last_change_ < kCheckPointEvery) return;
  ServiceStatus next = status_;
  ++next.check_point;
  change_locked(next);
}

void ServiceStatusKeeper::change_locked(const ServiceStatus& next) {
  status_ = next;
  // Checkpoints pass through here too, so the next interval counts from the last one.
  last_change_ = now_();
  report_locked();
}

void ServiceStatusKeeper::report_locked() { report_(status_); }

}  // namespace vantor::platform

// What a Windows service tells the service manager about itself, decided from what happens to
// it: the program starting, registering for stop, the controls that arrive, the time that passes
// while a start or stop is pending, and the program's end. The numbers are the system's own
// (SERVICE_*, NO_ERROR, ERROR_*). Thread-safe: controls arrive on the dispatcher's thread and
// ticks on a thread of their own while the program runs on the service's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vantor::platform {

// The fields of SERVICE_STATUS that change; the service type is always "own process".
struct ServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;          // win32 exit code
  std::uint32_t service_exit_code = 0;  // meaningful with ERROR_SERVICE_SPECIFIC_ERROR
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;
inline constexpr std::uint32_t kControlPreshutdown = 15;

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptParamChange = 0x8;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

// While a start or stop is pending the checkpoint goes up at least this often, and each report
// gives the manager this long to see the next one: a start that resolves names at boot, or a
// stop that waits for a lookup, is slow, not hung.
inline constexpr std::chrono::seconds kCheckPointEvery{2};
inline constexpr std::uint32_t kPendingWaitHintMs = 10000;
// How often the service looks at the clock for the next checkpoint.
inline constexpr std::chrono::milliseconds kTickEvery{500};

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr std::uint32_t kServiceSpecificError = 1066;

class ServiceStatusKeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `report` hands one status to the service manager; it is called under the keeper's lock.
  // `now` tells the time for the checkpoints.
  explicit ServiceStatusKeeper(std::function<void(const ServiceStatus&)> report,
                               Clock now = std::chrono::steady_clock::now);

  // Start-pending, before the program runs.
  void starting();
  // Running, accepting stop, shutdown and preshutdown; `stop` is asked to take each of them.
  // Ignored unless the service is starting.
  void running(std::function<bool()> stop);
  // Accepts paramchange from now on (at once when running, else from running on) and hands
  // each one to `reload`.
  void serve_reloads(std::function<void()> reload);
  // Handles one control and returns the handler's answer to the service manager. A stop,
  // shutdown or preshutdown while running goes to `stop`; when it takes it, the service is
  // stop-pending and accepts no further control. A paramchange while running goes to `reload`,
  // if there is one.
  std::uint32_t control(std::uint32_t code);
  // Stopped with the program's exit code: 0 is success, any other is the service's own code.
  void stopped(int exit_code);
  // While start or stop is pending, reports the next checkpoint once kCheckPointEvery has passed
  // since the last one; otherwise does nothing. Called every kTickEvery.
  void tick();

 private:
  // Reports a new state, or the next checkpoint of a pending one.
  void change_locked(const ServiceStatus& next);
  void report_locked();

  std::mutex mu_;
  std::function<void(const ServiceStatus&)> report_;
  Clock now_;
  // The controls accepted while running.
  std::uint32_t running_controls() const;

  std::function<bool()> stop_;
  std::function<void()> reload_;
  ServiceStatus status_;
  std::chrono::steady_clock::time_point last_change_;
};

}  // namespace vantor::platform

// What the process uses now, as the metrics endpoint's process series show it. One
// implementation per system (posix/process_usage.cc for Linux, windows/process_usage.cc).
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vantor::platform {

// Each value is absent where the system cannot tell it.
struct ProcessUsage {
  std::optional<double> cpu_seconds;  // user and system time so far
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> virtual_bytes;  // Windows: private bytes committed
  std::optional<std::uint64_t> open_fds;       // Windows: open handles
  std::optional<std::uint64_t> max_fds;        // Windows: the system's limit on a process's handles
  std::optional<double> start_time;            // seconds since the Unix epoch
  std::optional<std::uint64_t> threads;
};

ProcessUsage process_usage();

}  // namespace vantor::platform

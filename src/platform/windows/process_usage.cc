// The process's usage from Windows: its times, memory counters, handle count and the
// threads a snapshot lists for it.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/process_usage.h"

namespace vantor::platform {
namespace {

// 100-nanosecond intervals as a FILETIME holds them.
std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::optional<std::uint64_t> thread_count() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = ::GetCurrentProcessId();
  std::uint64_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
    entry.dwSize = sizeof entry;
  }
  ::CloseHandle(snapshot);
  return n;
}

}  // namespace

ProcessUsage process_usage() {
  ProcessUsage u;
  HANDLE self = ::GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    u.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
    // FILETIME counts from 1601; the Unix epoch is 11644473600 seconds later.
    u.start_time = static_cast<double>(ticks(created)) / 1e7 - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS_EX mem{};
  mem.cb = sizeof mem;
  if (::K32GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem),
                                sizeof mem)) {
    u.resident_bytes = mem.WorkingSetSize;
    u.virtual_bytes = mem.PrivateUsage;
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) u.open_fds = handles;
  // A process may hold at most 2^24 handles (Windows Internals: "Handle limits").
  u.max_fds = 16777216;
  u.threads = thread_count();
  return u;
}

}  // namespace vantor::platform

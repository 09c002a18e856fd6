// Keep-alive on Windows. Since Windows 10 version 1709 the IPPROTO_TCP options TCP_KEEPIDLE
// (TCP_KEEPALIVE), TCP_KEEPINTVL and, since 1703, TCP_KEEPCNT set the times in seconds and the
// count per socket, as on Linux; they are used first, since the older SIO_KEEPALIVE_VALS sets
// only the two times (in milliseconds) and leaves the count at the system's 10 (fixed since
// Vista). Where the options are refused the ioctl stands in, with that count. mingw-w64 before
// 12 lacks the option numbers; they are Winsock's (ws2ipdef.h).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "platform/keepalive.h"

namespace vantor::platform {
namespace {

#ifndef TCP_KEEPIDLE
constexpr int TCP_KEEPIDLE = 3;
#endif
#ifndef TCP_KEEPCNT
constexpr int TCP_KEEPCNT = 16;
#endif
#ifndef TCP_KEEPINTVL
constexpr int TCP_KEEPINTVL = 17;
#endif

Result<void, OsError> set_int(NativeSocket s, int level, int name, DWORD value) {
  if (::setsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<const char*>(&value),
                   sizeof value) == SOCKET_ERROR) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return {};
}

Result<DWORD, OsError> get_int(NativeSocket s, int level, int name) {
  DWORD value = 0;
  int size = sizeof value;
  if (::getsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<char*>(&value),
                   &size) == SOCKET_ERROR) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return value;
}

Result<void, OsError> set_by_options(NativeSocket s, std::chrono::seconds idle) {
  if (auto on = set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1); !on) return on;
  const struct {
    int name;
    DWORD value;
  } kOptions[] = {
      {TCP_KEEPIDLE, static_cast<DWORD>(idle.count())},
      {TCP_KEEPINTVL, static_cast<DWORD>(kKeepaliveInterval.count())},
      {TCP_KEEPCNT, static_cast<DWORD>(kKeepaliveProbes)},
  };
  for (const auto& o : kOptions) {
    if (auto set = set_int(s, IPPROTO_TCP, o.name, o.value); !set) return set;
  }
  return {};
}

Result<void, OsError> set_by_ioctl(NativeSocket s, std::chrono::seconds idle) {
  ::tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(kKeepaliveInterval.count() * 1000);
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return {};
}

}  // namespace

Result<void, OsError> set_keepalive(NativeSocket s, std::chrono::seconds idle) {
  auto set = set_by_options(s, idle);
  if (set || (set.error().code != WSAENOPROTOOPT && set.error().code != WSAEINVAL)) return set;
  return set_by_ioctl(s, idle);
}

// Wine keeps the times and the count but does not read them back (WSAENOPROTOOPT): they are
// then left out.
Result<Keepalive, OsError> keepalive_of(NativeSocket s) {
  auto on = get_int(s, SOL_SOCKET, SO_KEEPALIVE);
  if (!on) return Err{on.error()};
  Keepalive k;
  k.on = *on != 0;
  auto idle = get_int(s, IPPROTO_TCP, TCP_KEEPIDLE);
  auto interval = get_int(s, IPPROTO_TCP, TCP_KEEPINTVL);
  auto probes = get_int(s, IPPROTO_TCP, TCP_KEEPCNT);
  for (const auto* r : {&idle, &interval, &probes}) {
    if (!*r && r->error().code != WSAENOPROTOOPT) return Err{r->error()};
  }
  if (idle) k.idle = std::chrono::seconds(*idle);
  if (interval) k.interval = std::chrono::seconds(*interval);
  if (probes) k.probes = static_cast<int>(*probes);
  return k;
}

}  // namespace vantor::platform

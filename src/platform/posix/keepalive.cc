/*
 * Switches TCP keep-alive on for a socket with a given idle time, and reads the settings in force
 * back from the system. Both directions go through small wrappers that turn a failed socket call
 * into an OsError. Nothing is stored here: the socket itself holds the state.
 */
#include "platform/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantor::platform {
namespace {

Result<void, OsError> set_int(NativeSocket s, int level, int name, int value) {
  if (::setsockopt(static_cast<int>(s), level, name, &value, sizeof value) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

Result<int, OsError> get_int(NativeSocket s, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(static_cast<int>(s), level, name, &value, &size) != 0) {
    return Err{OsError{errno}};
  }
  return value;
}

}  // namespace

// The times go in before keep-alive is switched on, so that no probe follows the system's
// default in between.
Result<void, OsError> set_keepalive(NativeSocket s, std::chrono::seconds idle) {
  const struct {
    int level, name, value;
  } kOptions[] = {
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes},
      {SOL_SOCKET, SO_KEEPALIVE, 1},
  };
  // Stops at the first option refused. Options set before it stay set, but SO_KEEPALIVE comes
  // last, so a failure never switches keep-alive on.
  for (const auto& o : kOptions) {
    if (auto set = set_int(s, o.level, o.name, o.value); !set) return set;
  }
  return {};
}

Result<Keepalive, OsError> keepalive_of(NativeSocket s) {
  auto on = get_int(s, SOL_SOCKET, SO_KEEPALIVE);
  auto idle = get_int(s, IPPROTO_TCP, TCP_KEEPIDLE);
  auto interval = get_int(s, IPPROTO_TCP, TCP_KEEPINTVL);
  auto probes = get_int(s, IPPROTO_TCP, TCP_KEEPCNT);
  // All four are read before any is checked; the first failure in this order is the one returned,
  // and no value is used until every read has succeeded.
  for (const auto* r : {&on, &idle, &interval, &probes}) {
    if (!*r) return Err{r->error()};
  }
  return Keepalive{*on != 0, std::chrono::seconds(*idle), std::chrono::seconds(*interval), *probes};
}

}  // namespace vantor::platform

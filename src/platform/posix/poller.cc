// Edge-triggered readiness on Linux (epoll). Other POSIX systems get no poller.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifdef __linux__
#include <sys/epoll.h>
#endif

#include "platform/errors.h"
#include "platform/poller.h"
#include "platform/sockets.h"

namespace vantor::platform {

#ifdef __linux__

bool Poller::supported() { return true; }

Result<Poller, OsError> Poller::make() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return Err{OsError{errno}};
  return Poller(fd);
}

// May be called repeatedly: the descriptor is set to -1, so the destructor after an explicit
// close, or on a moved-from poller, does nothing.
void Poller::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Both directions at once and for good: a relay never changes what it watches, so the kernel
// is told once per socket. Urgent data is reported in every event while it waits unread.
constexpr std::uint32_t kRelayEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

// The kernel keeps `token` as it is and hands it back with each event for the socket, so what it
// points to must stay valid as long as events can arrive.
Result<void, OsError> control(int poller, int op, NativeSocket s, std::uint32_t events,
                              void* token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = token;
  if (::epoll_ctl(poller, op, static_cast<int>(s), &ev) != 0) return Err{OsError{errno}};
  return {};
}

}  // namespace

// Edge-triggered: an event tells of a change, not of a lasting state. The caller should go on
// reading or writing until would_block(), or data already waiting may bring no further event.
Result<void, OsError> Poller::add(NativeSocket s, void* token) {
  return control(fd_, EPOLL_CTL_ADD, s, kRelayEvents, token);
}

// Waits for writability alone, which is how a pending connect reports its end. After one event the
// socket stays registered but silent until watch_again() arms it.
Result<void, OsError> Poller::add_once(NativeSocket s, void* token) {
  return control(fd_, EPOLL_CTL_ADD, s, EPOLLOUT | EPOLLONESHOT, token);
}

// Modifies the existing registration, so the socket must have been added before. Readiness that
// already exists is reported again, so nothing that came before the switch is lost.
Result<void, OsError> Poller::watch_again(NativeSocket s, void* token) {
  return control(fd_, EPOLL_CTL_MOD, s, kRelayEvents, token);
}

// Level-triggered, so that an engine that stops accepting part-way (its budget spent, or short
// of descriptors) is told again; exclusive, so that one connection wakes one engine.
Result<void, OsError> Poller::add_listener(NativeSocket s, void* token) {
  return control(fd_, EPOLL_CTL_ADD, s, EPOLLIN | EPOLLEXCLUSIVE, token);
}

Result<void, OsError> Poller::remove(NativeSocket s) {
  if (::epoll_ctl(fd_, EPOLL_CTL_DEL, static_cast<int>(s), nullptr) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

// Never waits: the timeout is 0. At most 64 events are taken per call, fewer if `out` is smaller;
// with 100 sockets ready and room for them, the rest come with later calls. Failure looks the same
// as no events.
std::size_t Poller::poll(std::span<Event> out) {
  constexpr std::size_t kBatch = 64;
  epoll_event got[kBatch];
  const int room = static_cast<int>(out.size() < kBatch ? out.size() : kBatch);
  int n;
  do {
    n = ::epoll_wait(fd_, got, room, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  const auto count = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t e = got[i].events;
    // epoll reports these two without being asked. They set both directions ready, so whichever
    // side is waiting makes its call and meets the error or the end there.
    const bool failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
    out[i] = Event{got[i].data.ptr,
                   failed || (e & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0,
                   failed || (e & EPOLLOUT) != 0,
                   failed || (e & EPOLLRDHUP) != 0,
                   (e & EPOLLERR) != 0,
                   (e & EPOLLPRI) != 0};
  }
  return count;
}

#else

bool Poller::supported() { return false; }
Result<Poller, OsError> Poller::make() { return Err{OsError{ENOSYS}}; }
void Poller::close() {}
Result<void, OsError> Poller::add(NativeSocket, void*) { return Err{OsError{ENOSYS}}; }
Result<void, OsError> Poller::add_once(NativeSocket, void*) { return Err{OsError{ENOSYS}}; }
Result<void, OsError> Poller::watch_again(NativeSocket, void*) { return Err{OsError{ENOSYS}}; }
Result<void, OsError> Poller::add_listener(NativeSocket, void*) { return Err{OsError{ENOSYS}}; }
Result<void, OsError> Poller::remove(NativeSocket) { return Err{OsError{ENOSYS}}; }
std::size_t Poller::poll(std::span<Event>) { return 0; }

#endif

}  // namespace vantor::platform

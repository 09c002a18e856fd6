// Edge-triggered readiness on Linux (epoll), and plain non-blocking socket calls. Other POSIX
// systems get no poller; their socket calls are the same.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

void Poller::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Both directions at once and for good: a relay never changes what it watches, so the kernel
// is told once per socket. Urgent data is reported in every event while it waits unread.
constexpr std::uint32_t kRelayEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

Result<void, OsError> control(int poller, int op, NativeSocket s, std::uint32_t events,
                              void* token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = token;
  if (::epoll_ctl(poller, op, static_cast<int>(s), &ev) != 0) return Err{OsError{errno}};
  return {};
}

}  // namespace

Result<void, OsError> Poller::add(NativeSocket s, void* token) {
  return control(fd_, EPOLL_CTL_ADD, s, kRelayEvents, token);
}

Result<void, OsError> Poller::add_once(NativeSocket s, void* token) {
  return control(fd_, EPOLL_CTL_ADD, s, EPOLLOUT | EPOLLONESHOT, token);
}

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

Result<ConnectStart, OsError> start_connect(const void* address, std::size_t length) {
  const auto* sa = static_cast<const sockaddr*>(address);
  int flags = SOCK_STREAM;
#ifdef __linux__
  // Made non-blocking and close-on-exec at once, without a call for each.
  flags |= SOCK_NONBLOCK | SOCK_CLOEXEC;
#endif
  int fd = ::socket(sa->sa_family, flags, 0);
  if (fd < 0) return Err{OsError{errno}};
#ifndef __linux__
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
  // Before the peer can send anything: urgent data stays in the stream from the first byte.
  (void)keep_urgent_inline(static_cast<NativeSocket>(fd));
  if (::connect(fd, sa, static_cast<socklen_t>(length)) == 0) {
    return ConnectStart{static_cast<NativeSocket>(fd), true};
  }
  if (errno == EINPROGRESS || errno == EINTR)
    return ConnectStart{static_cast<NativeSocket>(fd), false};
  OsError e{errno};
  ::close(fd);
  return Err{e};
}

Result<void, OsError> connect_outcome(NativeSocket s) { return socket_error(s); }

Result<void, OsError> socket_error(NativeSocket s) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return Err{OsError{errno}};
  }
  if (error != 0) return Err{OsError{error}};
  return {};
}

// The reset raises an error event, which ends a wait for errors.
bool error_wait_sees_reset_after_end() { return true; }

Result<void, OsError> set_no_delay(NativeSocket s) {
  int on = 1;
  if (::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

Result<bool, OsError> no_delay_is_on(NativeSocket s) {
  int on = 0;
  socklen_t size = sizeof on;
  if (::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) {
    return Err{OsError{errno}};
  }
  return on != 0;
}

Result<NativeSocket, OsError> accept_connection(NativeSocket s, void* address,
                                                std::size_t* length) {
  auto size = static_cast<socklen_t>(*length);
  int fd;
  do {
#ifdef __linux__
    // Non-blocking and close-on-exec at once, without a call for each.
    fd = ::accept4(static_cast<int>(s), static_cast<sockaddr*>(address), &size,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    fd = ::accept(static_cast<int>(s), static_cast<sockaddr*>(address), &size);
#endif
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err{OsError{errno}};
#ifndef __linux__
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
  *length = size;
  return static_cast<NativeSocket>(fd);
}

Result<void, OsError> keep_urgent_inline(NativeSocket s) {
  int on = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

Result<bool, OsError> at_urgent_mark(NativeSocket s) {
  int mark = 0;
  if (::ioctl(static_cast<int>(s), SIOCATMARK, &mark) != 0) return Err{OsError{errno}};
  return mark != 0;
}

Result<std::size_t, OsError> read_some(NativeSocket s, std::span<char> into) {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(s), into.data(), into.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err{OsError{errno}};
  return static_cast<std::size_t>(n);
}

Result<std::size_t, OsError> write_some(NativeSocket s, std::span<const char> from) {
  ssize_t n;
  do {
    n = ::send(static_cast<int>(s), from.data(), from.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err{OsError{errno}};
  return static_cast<std::size_t>(n);
}

Result<void, OsError> shutdown_send(NativeSocket s) {
  if (::shutdown(static_cast<int>(s), SHUT_WR) != 0) return Err{OsError{errno}};
  return {};
}

Result<void, OsError> reset_on_close(NativeSocket s) {
  const ::linger hard{1, 0};
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

bool would_block(OsError e) { return e.code == EAGAIN || e.code == EWOULDBLOCK; }

bool not_connected(OsError e) { return e.code == ENOTCONN; }

}  // namespace vantor::platform

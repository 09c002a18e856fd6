// The splicer on Linux: splice(2) through a pipe sized to the relay's limit. Other POSIX
// systems have no splice and get no splicer.
#include <algorithm>
#include <cerrno>

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/splicer.h"

namespace vantor::platform {

bool Splicer::would_block(OsError e) { return e.code == EAGAIN || e.code == EWOULDBLOCK; }

#ifdef __linux__

bool Splicer::supported() { return true; }

void Splicer::close() {
  if (read_end_ < 0) return;
  ::close(read_end_);
  ::close(write_end_);
  read_end_ = write_end_ = -1;
}

namespace {

// Pipes cost two descriptors each, four per connection; past half the process's limit the
// remaining descriptors are kept for sockets. Descriptors are numbered lowest free first, so
// a new descriptor's number tells how many are in use.
int pipe_descriptor_ceiling() {
  static const int ceiling = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, 1 << 20));
  }();
  return ceiling;
}

}  // namespace

std::optional<Splicer> Splicer::make(std::size_t capacity) {
  // A splice into a socket whose peer has gone raises SIGPIPE; splice has no flag against it
  // (unlike send's MSG_NOSIGNAL), and the relay needs the error, not the signal's default
  // action.
  ignore_broken_pipes();
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  Splicer s(ends[0], ends[1], capacity);
  if (ends[1] >= pipe_descriptor_ceiling()) return std::nullopt;
  // The pipe's own size only bounds how many pieces it holds; fill() bounds the bytes. A
  // smaller pipe keeps the kernel's share per connection small.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return s;
}

Result<std::size_t, OsError> Splicer::fill(NativeSocket from) {
  ssize_t n = ::splice(static_cast<int>(from), nullptr, write_end_, nullptr, capacity_ - held_,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) return Err{OsError{errno}};
  held_ += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

// The system sends the pipe's pieces one after another and, once one has gone, answers with
// the count and drops the error that stopped a later one, a reset among them: the socket's
// error is taken by then, so nothing would report it. A short move is therefore tried again,
// until the socket says it is full or reports its end (a broken pipe, the reset being gone).
Result<std::size_t, OsError> Splicer::drain(NativeSocket to) {
  std::size_t moved = 0;
  while (held_ > 0) {
    ssize_t n = ::splice(read_end_, nullptr, static_cast<int>(to), nullptr, held_,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      const OsError e{errno};
      if (moved > 0 && would_block(e)) break;
      return Err{e};
    }
    if (n == 0) break;
    held_ -= static_cast<std::size_t>(n);
    moved += static_cast<std::size_t>(n);
  }
  return moved;
}

#else

bool Splicer::supported() { return false; }

void Splicer::close() {}

std::optional<Splicer> Splicer::make(std::size_t) { return std::nullopt; }

Result<std::size_t, OsError> Splicer::fill(NativeSocket) { return Err{OsError{ENOSYS}}; }

Result<std::size_t, OsError> Splicer::drain(NativeSocket) { return Err{OsError{ENOSYS}}; }

#endif

}  // namespace vantor::platform

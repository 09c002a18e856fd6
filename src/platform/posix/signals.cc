// Ctrl-C on POSIX: SIGINT, and SIGTERM (how service managers ask a program to stop), treated
// alike; SIGHUP, the request to reload; and SIGPIPE, ignored. The signal handler only writes the signal number
// into a pipe; a thread of our own reads it and runs the handlers, so they may lock and
// allocate.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"

namespace vantor::platform {
namespace {

int g_pipe[2] = {-1, -1};

// Set once each, before the signals that reach them are caught; never freed, since the
// dispatching thread may use them until the process ends.
struct Handlers {
  std::mutex mu;
  std::function<bool()> ctrl_c;
  std::function<void()> reload;
};

Handlers& handlers() {
  static Handlers* h = new Handlers();
  return *h;
}

extern "C" void on_signal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool handle(unsigned char signo) {
  Handlers& h = handlers();
  std::unique_lock lock(h.mu);
  if (signo == SIGHUP) {
    auto reload = h.reload;
    lock.unlock();
    if (reload) reload();
    return true;
  }
  auto ctrl_c = h.ctrl_c;
  lock.unlock();
  return ctrl_c && ctrl_c();
}

void dispatch() {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (handle(byte)) continue;
    // Nobody took the event: let the default action end the process.
    ::signal(byte, SIG_DFL);
    ::raise(byte);
  }
}

// The pipe and the thread that reads it, made by the first registration.
Result<void, OsError> start_dispatch() {
  static std::once_flag once;
  static OsError failure{0};
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      failure = last_error();
      return;
    }
    std::thread(dispatch).detach();
  });
  if (failure.code != 0) return Err{failure};
  return {};
}

Result<void, OsError> catch_signal(int signo) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(signo, &sa, nullptr) != 0) return Err{last_error()};
  return {};
}

}  // namespace

Result<void, OsError> on_ctrl_c(std::function<bool()> handler) {
  static std::once_flag once;
  static OsError failure{0};
  std::call_once(once, [&] {
    auto started = start_dispatch();
    if (!started) {
      failure = started.error();
      return;
    }
    {
      std::lock_guard lock(handlers().mu);
      handlers().ctrl_c = std::move(handler);
    }
    auto caught = catch_signal(SIGINT);
    if (caught) caught = catch_signal(SIGTERM);
    if (!caught) failure = caught.error();
  });
  if (failure.code != 0) return Err{failure};
  return {};
}

Result<void, OsError> on_reload(std::function<void()> handler) {
  static std::once_flag once;
  static OsError failure{0};
  std::call_once(once, [&] {
    auto started = start_dispatch();
    if (!started) {
      failure = started.error();
      return;
    }
    {
      std::lock_guard lock(handlers().mu);
      handlers().reload = std::move(handler);
    }
    if (auto caught = catch_signal(SIGHUP); !caught) failure = caught.error();
  });
  if (failure.code != 0) return Err{failure};
  return {};
}

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace vantor::platform

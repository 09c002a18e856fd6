// Ctrl-C on POSIX: SIGINT, and SIGTERM (how service managers ask a program to stop), treated
// alike. The signal handler only writes the signal number into a pipe; a thread of our own
// reads it and runs the handler, so the handler may lock and allocate.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace vantor::platform {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void on_signal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void dispatch(std::function<bool()> handler) {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (handler()) continue;
    // Nobody took the event: let the default action end the process.
    ::signal(byte, SIG_DFL);
    ::raise(byte);
  }
}

}  // namespace

Result<void, OsError> on_ctrl_c(std::function<bool()> handler) {
  static std::once_flag once;
  static OsError failure{0};
  std::call_once(once, [&] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      failure = last_error();
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
      failure = last_error();
      return;
    }
    std::thread(dispatch, std::move(handler)).detach();
  });
  if (failure.code != 0) return Err{failure};
  return {};
}

}  // namespace vantor::platform

// Console, terminal and standard streams on POSIX. There is no console mode to prepare here.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace vantor::platform {
namespace {

int fd_of(Stream s) { return s == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool is_console(Stream s) { return isatty(fd_of(s)) == 1; }

bool is_terminal(Stream s) { return is_console(s); }

std::optional<int> console_width(Stream s) {
  struct winsize ws {};
  // The ioctl fails when the stream is not a terminal, and some terminals report 0 columns; both
  // count as an unknown width.
  if (ioctl(fd_of(s), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

void write_stream(Stream s, std::string_view utf8) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process, so
  // this comes before the first write.
  ignore_broken_pipes();
  int fd = fd_of(s);
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    // A call cut short by a signal wrote nothing and is repeated; any other failure drops the rest
    // of the text without telling the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<void, OsError> enable_console_escapes(Stream) { return {}; }

Result<void, std::string> prepare_console() { return {}; }

}  // namespace vantor::platform

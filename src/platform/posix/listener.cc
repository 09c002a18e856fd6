// Listening sockets on POSIX: a second descriptor for another event loop, rebinding over
// TIME_WAIT, and the errors of running short.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <linux/filter.h>
#endif

#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

std::optional<NativeSocket> share_listener(NativeSocket s) {
  int copy = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return static_cast<NativeSocket>(copy);
}

void close_socket(NativeSocket s) { ::close(static_cast<int>(s)); }

Result<void, OsError> prepare_listener(NativeSocket s) {
  int on = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Err{OsError{errno}};
  }
  return {};
}

bool refuse_new_handshakes(NativeSocket s) {
#ifdef __linux__
  // A socket filter of a TCP socket sees the segment from its TCP header on: byte 13 holds the
  // flags. A SYN without ACK opens a connection and is dropped (length 0); everything else,
  // the last ACK of a handshake under way among it, is kept whole.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),            // SYN and ACK
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),      // SYN alone?
      BPF_STMT(BPF_RET | BPF_K, 0),                         // drop it
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                // keep the rest
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                      sizeof program) == 0;
#else
  (void)s;
  return false;
#endif
}

bool out_of_resources(OsError e) {
  return e.code == EMFILE || e.code == ENFILE || e.code == ENOBUFS || e.code == ENOMEM;
}

}  // namespace vantor::platform

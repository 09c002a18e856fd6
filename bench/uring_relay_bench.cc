// A bare forwarder on io_uring, for measuring only: what a batched completion-ring relay
// could save over vantor's epoll engine on short requests and new connections. It accepts
// with a multishot accept, connects and relays with ring operations through one 16 KiB buffer
// per direction, passes half-close on, and submits and waits with one io_uring_enter per turn
// of its loop. It has none of vantor's logging, accounting, address lookups or fairness, so
// its CPU time is a floor for an io_uring path of vantor's, not a rival.
//
// Usage: uring_relay_bench [--threads N] [--plain] LISTEN_PORT:UPSTREAM_PORT...
// (127.0.0.1 both). Each thread has a ring of its own; every ring accepts from every listening
// socket. The rings run their completion work when their thread enters the ring
// (IORING_SETUP_DEFER_TASKRUN), or, with --plain, as the kernel schedules it. Runs until SIGINT
// or SIGTERM.
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBuffer = 16384;
constexpr unsigned kRingEntries = 4096;

enum Op : std::uintptr_t { kAccept = 0, kConnect = 1, kRecv = 2, kSend = 4 };

struct alignas(8) Listener {
  int fd;
  sockaddr_in upstream;
};

struct Link;

struct Direction {
  char buffer[kBuffer];
  unsigned length = 0;  // bytes read and not yet sent
  unsigned sent = 0;
  bool done = false;  // end of stream passed on
};

struct Link {
  int fd[2];  // 0: the client, 1: the upstream; direction d reads fd[d], writes fd[1 - d]
  Direction dir[2];
  int pending = 0;
  bool failed = false;
};

// user_data: the record's address with the operation in its low bits (records are aligned).
std::uint64_t tag(const void* p, std::uintptr_t op) {
  return reinterpret_cast<std::uintptr_t>(p) | op;
}

class Loop {
 public:
  Loop(const std::vector<Listener>& listeners, bool plain)
      : listeners_(listeners), plain_(plain) {}

  int run() {
    io_uring_params params{};
    if (!plain_) params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (int e = io_uring_queue_init_params(kRingEntries, &ring_, &params); e < 0) {
      params.flags = 0;
      if ((e = io_uring_queue_init_params(kRingEntries, &ring_, &params)) < 0) {
        std::fprintf(stderr, "io_uring_queue_init: %s\n", std::strerror(-e));
        return 1;
      }
    }
    for (const Listener& l : listeners_) arm_accept(l);
    for (;;) {
      int e = io_uring_submit_and_wait(&ring_, 1);
      if (e < 0 && e != -EINTR) {
        std::fprintf(stderr, "io_uring_submit_and_wait: %s\n", std::strerror(-e));
        return 1;
      }
      unsigned head;
      unsigned seen = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        complete(cqe->user_data, cqe->res, cqe->flags);
      }
      io_uring_cq_advance(&ring_, seen);
    }
  }

 private:
  io_uring_sqe* sqe() {
    io_uring_sqe* s = io_uring_get_sqe(&ring_);
    while (!s) {
      io_uring_submit(&ring_);
      s = io_uring_get_sqe(&ring_);
    }
    return s;
  }

  void arm_accept(const Listener& l) {
    io_uring_sqe* s = sqe();
    io_uring_prep_multishot_accept(s, l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(s, tag(&l, kAccept));
  }

  void recv(Link& k, int d) {
    io_uring_sqe* s = sqe();
    io_uring_prep_recv(s, k.fd[d], k.dir[d].buffer, kBuffer, 0);
    io_uring_sqe_set_data64(s, tag(&k, kRecv | static_cast<std::uintptr_t>(d)));
    ++k.pending;
  }

  void send(Link& k, int d) {
    Direction& x = k.dir[d];
    io_uring_sqe* s = sqe();
    io_uring_prep_send(s, k.fd[1 - d], x.buffer + x.sent, x.length - x.sent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(s, tag(&k, kSend | static_cast<std::uintptr_t>(d)));
    ++k.pending;
  }

  void fail(Link& k) {
    if (k.failed) return;
    k.failed = true;
    // Ends the operations still pending on either socket.
    shutdown(k.fd[0], SHUT_RDWR);
    shutdown(k.fd[1], SHUT_RDWR);
  }

  void settle(Link* k) {
    const bool over = k->failed || (k->dir[0].done && k->dir[1].done);
    if (k->pending > 0 || !over) return;
    close(k->fd[1]);
    close(k->fd[0]);
    delete k;
  }

  void accepted(const Listener& l, int fd) {
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) {
      close(fd);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* k = new Link{{fd, up}, {}, 0, false};
    io_uring_sqe* s = sqe();
    io_uring_prep_connect(s, up, reinterpret_cast<const sockaddr*>(&l.upstream),
                          sizeof l.upstream);
    io_uring_sqe_set_data64(s, tag(k, kConnect));
    ++k->pending;
  }

  void complete(std::uint64_t data, int res, unsigned flags) {
    const std::uintptr_t op = data & 7;
    void* p = reinterpret_cast<void*>(data & ~std::uint64_t{7});
    if (op == kAccept) {
      const auto& l = *static_cast<const Listener*>(p);
      if (res >= 0) accepted(l, res);
      if (!(flags & IORING_CQE_F_MORE)) arm_accept(l);
      return;
    }
    auto* k = static_cast<Link*>(p);
    --k->pending;
    if (op == kConnect) {
      if (res < 0) {
        k->failed = true;
      } else {
        recv(*k, 0);
        recv(*k, 1);
      }
    } else if (k->failed) {
      // Nothing more to start.
    } else if ((op & ~std::uintptr_t{1}) == kRecv) {
      const int d = static_cast<int>(op & 1);
      if (res > 0) {
        k->dir[d].length = static_cast<unsigned>(res);
        k->dir[d].sent = 0;
        send(*k, d);
      } else if (res == 0) {
        shutdown(k->fd[1 - d], SHUT_WR);
        k->dir[d].done = true;
      } else {
        fail(*k);
      }
    } else {
      const int d = static_cast<int>(op & 1);
      if (res <= 0) {
        fail(*k);
      } else if ((k->dir[d].sent += static_cast<unsigned>(res)) < k->dir[d].length) {
        send(*k, d);
      } else {
        recv(*k, d);
      }
    }
    settle(k);
  }

  const std::vector<Listener>& listeners_;
  bool plain_;
  io_uring ring_{};
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  bool plain = false;
  std::vector<Listener> listeners;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plain") {
      plain = true;
      continue;
    }
    if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
      continue;
    }
    const auto colon = a.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "usage: %s [--threads N] [--plain] LISTEN_PORT:UPSTREAM_PORT...\n",
                   argv[0]);
      return 2;
    }
    listeners.push_back({listen_on(std::atoi(a.c_str())),
                         loopback(std::atoi(a.c_str() + colon + 1))});
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&listeners, plain] { std::exit(Loop(listeners, plain).run()); });
  }
  // SIGINT and SIGTERM end the process the system's way; the benchmark ends it by its PID.
  for (auto& w : workers) w.join();
}

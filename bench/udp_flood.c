/* The UDP load of the benchmark, Linux: a sender that floods datagrams of one size from a few
 * client sockets at once, as fast as sendmmsg takes them, and a sink that counts what arrives.
 * Written in C and built by the benchmark itself (cc -O2), since one Python or iperf3 sender
 * tops out below what a forwarder's one thread can carry.
 *
 *   udp_flood send PORT SIZE SECONDS FLOWS FIRST   sends to 127.0.0.1:PORT from FLOWS sockets,
 *                                            numbered from FIRST; prints datagrams sent
 *   udp_flood sink PORT QUIET_MS             counts until QUIET_MS pass with none after the
 *                                            first; prints "count first_ns last_ns"
 *
 * Each datagram starts with its flow and sequence number, so that the sink can count the
 * datagrams that came out of order or cut (printed as a fourth and fifth number). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 32, kMaxFlows = 64, kRoom = 65536 };

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static int sender(int port, size_t size, double seconds, int flows, int first) {
  static char data[kMaxFlows][kBatch][kRoom > 2048 ? 2048 : kRoom];
  int fds[kMaxFlows];
  uint32_t seq[kMaxFlows] = {0};
  struct sockaddr_in to = loopback(port);
  if (flows < 1 || first < 0 || first + flows > kMaxFlows || size < 8 || size > 2048) return 2;
  for (int f = 0; f < flows; ++f) {
    fds[f] = socket(AF_INET, SOCK_DGRAM, 0);
    if (fds[f] < 0 || connect(fds[f], (struct sockaddr*)&to, sizeof to) != 0) return 1;
  }
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  uint64_t sent = 0, end = now_ns() + (uint64_t)(seconds * 1e9);
  while (now_ns() < end) {
    for (int f = 0; f < flows; ++f) {
      memset(msgs, 0, sizeof msgs);
      for (int i = 0; i < kBatch; ++i) {
        uint32_t head[2] = {(uint32_t)(first + f), seq[f] + (uint32_t)i};
        memcpy(data[f][i], head, sizeof head);
        iov[i].iov_base = data[f][i];
        iov[i].iov_len = size;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = sendmmsg(fds[f], msgs, kBatch, 0);
      if (n > 0) {
        seq[f] += (uint32_t)n;
        sent += (uint64_t)n;
      }
    }
  }
  printf("%llu\n", (unsigned long long)sent);
  return 0;
}

static int sink(int port, int quiet_ms) {
  static char data[kBatch][kRoom];
  uint32_t next[kMaxFlows] = {0};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in at = loopback(port);
  int room = 32 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  if (fd < 0 || bind(fd, (struct sockaddr*)&at, sizeof at) != 0) return 1;
  printf("ready\n");
  fflush(stdout);
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  uint64_t count = 0, first = 0, last = 0, unordered = 0, cut = 0;
  size_t size = 0;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, count ? quiet_ms : 60000) <= 0) break;
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = data[i];
      iov[i].iov_len = kRoom;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, NULL);
    if (n <= 0) continue;
    last = now_ns();
    if (!count) first = last, size = msgs[0].msg_len;
    for (int i = 0; i < n; ++i) {
      uint32_t head[2] = {0, 0};
      if (msgs[i].msg_len != size || size < sizeof head) {
        ++cut;
        continue;
      }
      memcpy(head, data[i], sizeof head);
      if (head[0] >= kMaxFlows || head[1] < next[head[0]]) ++unordered;
      else next[head[0]] = head[1] + 1;
    }
    count += (uint64_t)n;
  }
  printf("%llu %llu %llu %llu %llu\n", (unsigned long long)count, (unsigned long long)first,
         (unsigned long long)last, (unsigned long long)unordered, (unsigned long long)cut);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "send") == 0) {
    return sender(atoi(argv[2]), (size_t)atoi(argv[3]), atof(argv[4]), atoi(argv[5]),
                  atoi(argv[6]));
  }
  if (argc == 4 && strcmp(argv[1], "sink") == 0) return sink(atoi(argv[2]), atoi(argv[3]));
  fprintf(stderr, "usage: udp_flood send PORT SIZE SECONDS FLOWS FIRST | sink PORT QUIET_MS\n");
  return 2;
}

#include "platform/splicer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

namespace vantor::platform {
namespace {

// A connected pair of non-blocking TCP sockets on loopback.
struct Pair {
  int near = -1;
  int far = -1;
  Pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      ::close(listener);
      return;
    }
    near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(near, reinterpret_cast<sockaddr*>(&at), size) == 0) {
      far = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    ::close(listener);
    (void)::fcntl(near, F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  bool ok() const { return near >= 0 && far >= 0; }
};

bool wait_for(int s, short events) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// The system moves a pipe's bytes to a socket a piece at a time and, once a piece has gone,
// answers with the count and drops the error that stopped a later one: the connection's end
// would then look like a socket that is only full, and no readiness would ever follow. Here the
// far end has closed, so the first bytes that reach it bring back a reset while the drain is
// under way.
TEST(PosixSplicer, DrainCutShortByTheConnectionsEndReportsIt) {
  Pair source, sink;
  ASSERT_TRUE(source.ok() && sink.ok());
  auto splicer = Splicer::make(65536);
  ASSERT_TRUE(splicer.has_value());
  const std::string bytes(65536, 'x');
  ASSERT_EQ(::send(source.near, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  while (splicer->held() < bytes.size() && wait_for(source.far, POLLIN)) {
    ASSERT_TRUE(splicer->fill(source.far).has_value());
  }
  ASSERT_EQ(splicer->held(), bytes.size());

  // A small send buffer, so that the drain's first piece leaves most of the pipe behind.
  int small = 4096;
  ASSERT_EQ(::setsockopt(sink.far, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ::close(sink.near);
  sink.near = -1;
  ASSERT_TRUE(wait_for(sink.far, POLLIN));
  std::array<char, 16> end;
  ASSERT_EQ(::recv(sink.far, end.data(), end.size(), 0), 0);  // its end of stream came

  auto drained = splicer->drain(sink.far);
  EXPECT_FALSE(drained.has_value()) << "a count of " << *drained << " of " << bytes.size()
                                    << " bytes, as if the socket were full";
  if (!drained) {
    EXPECT_FALSE(Splicer::would_block(drained.error()));
  }
}

}  // namespace
}  // namespace vantor::platform

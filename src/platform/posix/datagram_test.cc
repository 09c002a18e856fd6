#include "platform/datagram.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/datagram_batch.h"

namespace vantor::platform {
namespace {

// A UDP socket on 127.0.0.1, closed when it goes.
struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  Udp() {
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  }
  ~Udp() { ::close(fd); }
};

// The datagrams waiting on `fd`, up to `count`, waiting at most 5 s for each.
std::vector<std::string> receive(int fd, std::size_t count) {
  std::vector<std::string> got;
  std::vector<char> room(65536);
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n >= 0) got.emplace_back(room.data(), static_cast<std::size_t>(n));
  }
  return got;
}

// Datagrams of `sizes`, each filled with its own index, so that one cut or joined wrongly shows.
std::vector<std::string> datagrams(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], char('a' + i % 26));
  return out;
}

// Sends every datagram, calling again from wherever a call stopped.
void send_all(int fd, const std::vector<OutgoingDatagram>& batch) {
  for (std::size_t i = 0; i < batch.size();) {
    auto went = send_datagrams(static_cast<NativeSocket>(fd),
                               std::span<const OutgoingDatagram>(batch).subspan(i));
    ASSERT_TRUE(went.has_value()) << "errno " << went.error().code << " at datagram " << i;
    ASSERT_GT(*went, 0U);
    i += *went;
  }
}

TEST(PosixSendDatagrams, EachArrivesAsSentAndInOrder) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
  };
  auto times = [](std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); };
  auto join = [](std::vector<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case kCases[] = {
      {"one datagram", {100}},
      {"a run of one size", times(20, 1000)},
      {"a shorter one ends a run", {1000, 1000, 500, 1000, 1000}},
      {"a larger one starts a run", {500, 500, 1000, 1000, 1000}},
      {"empty datagrams between", {0, 100, 0, 0, 100, 100, 0}},
      {"around the largest segment", {1452, 1452, 1453, 1453, 9000, 9000, 1}},
      {"more datagrams than one call takes", times(70, 64)},
      {"more bytes than one message carries", times(50, 1400)},
      {"runs of every kind",
       join({times(3, 64), {10}, times(5, 1400), {1400, 0}, times(2, 65507)})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool connected : {true, false}) {
      SCOPED_TRACE(connected ? "connected" : "to an address");
      Udp receiver, sender;
      int room = 4 << 20;
      ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      if (connected) {
        ASSERT_EQ(
            ::connect(sender.fd, reinterpret_cast<sockaddr*>(&receiver.at), sizeof receiver.at), 0);
      }
      auto want = datagrams(c.sizes);
      std::vector<OutgoingDatagram> batch;
      for (const std::string& d : want) {
        batch.push_back({d.data(), d.size(), connected ? nullptr : &receiver.at,
                         connected ? 0 : sizeof receiver.at, nullptr});
      }
      send_all(sender.fd, batch);
      EXPECT_EQ(receive(receiver.fd, want.size()), want);
    }
  }
}

TEST(PosixSendDatagrams, ARunEndsWhereThePeerChanges) {
  Udp a, b, sender;
  auto want = datagrams(std::vector<std::size_t>(12, 700));
  std::vector<OutgoingDatagram> batch;
  // Three to a, three to b, and again: each peer gets its own six, in order.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Udp& to = (i / 3) % 2 == 0 ? a : b;
    batch.push_back({want[i].data(), want[i].size(), &to.at, sizeof to.at, nullptr});
  }
  send_all(sender.fd, batch);
  std::vector<std::string> want_a, want_b;
  for (std::size_t i = 0; i < want.size(); ++i)
    ((i / 3) % 2 == 0 ? want_a : want_b).push_back(want[i]);
  EXPECT_EQ(receive(a.fd, want_a.size()), want_a);
  EXPECT_EQ(receive(b.fd, want_b.size()), want_b);
}

// Binds a new UDP socket to `at`, asking to share the address first when `share`: whether it
// bound. The socket is added to `open`.
bool bind_another(const sockaddr_in& at, bool share, std::vector<int>& open) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  open.push_back(fd);
  if (share && !share_datagram_port(static_cast<NativeSocket>(fd))) return false;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

TEST(PosixShareDatagramPort, OthersThatShareJoinAndOthersDoNot) {
  ASSERT_TRUE(datagram_port_sharing());
  Udp first;  // bound alone, as a first socket is
  ASSERT_TRUE(share_datagram_port(static_cast<NativeSocket>(first.fd)).has_value());
  std::vector<int> open;
  EXPECT_FALSE(bind_another(first.at, false, open)) << "a socket that does not share joined";
  EXPECT_TRUE(bind_another(first.at, true, open));
  EXPECT_TRUE(bind_another(first.at, true, open));
  for (int fd : open) ::close(fd);
}

}  // namespace
}  // namespace vantor::platform

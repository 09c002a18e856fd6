// Datagram sockets on POSIX: the local address comes in an IP_PKTINFO or IPV6_PKTINFO control
// message, and the same message sent back makes the reply leave from that address.
#include "platform/datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/datagram_batch.h"

namespace vantor::platform {
namespace {

// Room for the larger of the two control messages.
constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(in6_pktinfo));

Result<void, OsError> set_on(int fd, int level, int name) {
  int on = 1;
  if (::setsockopt(fd, level, name, &on, sizeof on) != 0) return Err{OsError{errno}};
  return {};
}

void read_destination(msghdr& msg, DatagramDestination* to) {
  *to = DatagramDestination{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to->family = DatagramDestination::Family::v4;
      std::memcpy(to->address.data(), &info.ipi_addr, 4);
      to->interface = static_cast<std::uint32_t>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to->family = DatagramDestination::Family::v6;
      std::memcpy(to->address.data(), &info.ipi6_addr, 16);
      to->interface = info.ipi6_ifindex;
    }
  }
}

// The control message that makes a datagram leave from `from`; its length, 0 for none. The
// interface is left to the routing: only the address matters to the peer.
std::size_t write_source(const DatagramDestination& from, unsigned char* room) {
  auto* c = reinterpret_cast<cmsghdr*>(room);
  if (from.family == DatagramDestination::Family::v4) {
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, from.address.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  if (from.family == DatagramDestination::Family::v6) {
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, from.address.data(), 16);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  return 0;
}

}  // namespace

Result<void, OsError> prepare_datagram_socket(NativeSocket s, bool v6, bool destinations) {
  if (!destinations) return {};
  int fd = static_cast<int>(s);
  if (!v6) return set_on(fd, IPPROTO_IP, IP_PKTINFO);
  // IPv4 peers of a dual-stack socket come with an IPv4-mapped IPV6_PKTINFO, which a reply
  // may carry back as it is.
  return set_on(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
}

Result<std::size_t, OsError> receive_datagram(NativeSocket s, std::span<char> into, void* from,
                                              std::size_t* from_length, DatagramDestination* to) {
  alignas(cmsghdr) unsigned char control[kControlRoom];
  iovec iov{into.data(), into.size()};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = static_cast<socklen_t>(*from_length);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(static_cast<int>(s), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err{OsError{errno}};
  *from_length = msg.msg_namelen;
  read_destination(msg, to);
  return static_cast<std::size_t>(n);
}

Result<std::size_t, OsError> receive_datagrams(NativeSocket s, std::span<DatagramSlot> slots) {
  constexpr std::size_t kMost = 64;
  alignas(cmsghdr) unsigned char control[kMost][kControlRoom];
  iovec iov[kMost];
  mmsghdr msgs[kMost] = {};
  std::size_t n = slots.size() < kMost ? slots.size() : kMost;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = iovec{slots[i].data, slots[i].room};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = slots[i].from;
    m.msg_namelen = static_cast<socklen_t>(slots[i].from_room);
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i];
    m.msg_controllen = kControlRoom;
  }
  int got;
  do {
    got = ::recvmmsg(static_cast<int>(s), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Err{OsError{errno}};
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    slots[i].size = msgs[i].msg_len;
    slots[i].from_length = msgs[i].msg_hdr.msg_namelen;
    read_destination(msgs[i].msg_hdr, &slots[i].to);
  }
  return static_cast<std::size_t>(got);
}

Result<void, OsError> send_datagram(NativeSocket s, std::span<const char> data, const void* to,
                                    std::size_t to_length, const DatagramDestination& from) {
  alignas(cmsghdr) unsigned char control[kControlRoom] = {};
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(to);
  msg.msg_namelen = static_cast<socklen_t>(to_length);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::size_t control_length = write_source(from, control);
  if (control_length > 0) {
    msg.msg_control = control;
    msg.msg_controllen = control_length;
  }
  ssize_t n;
  do {
    n = ::sendmsg(static_cast<int>(s), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err{OsError{errno}};
  return {};
}

Result<std::size_t, OsError> send_datagrams(NativeSocket s,
                                            std::span<const OutgoingDatagram> batch) {
  constexpr std::size_t kMost = 64;
  alignas(cmsghdr) unsigned char control[kMost][kControlRoom];
  iovec iov[kMost];
  mmsghdr msgs[kMost] = {};
  std::size_t n = batch.size() < kMost ? batch.size() : kMost;
  if (n == 0) return std::size_t{0};
  for (std::size_t i = 0; i < n; ++i) {
    const OutgoingDatagram& d = batch[i];
    iov[i] = iovec{const_cast<char*>(d.data), d.size};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = const_cast<void*>(d.to);
    m.msg_namelen = static_cast<socklen_t>(d.to_length);
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    std::size_t control_length = d.from != nullptr ? write_source(*d.from, control[i]) : 0;
    if (control_length > 0) {
      m.msg_control = control[i];
      m.msg_controllen = control_length;
    }
  }
  int sent;
  do {
    sent = ::sendmmsg(static_cast<int>(s), msgs, static_cast<unsigned>(n),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A failure after the first datagram went is not reported: the call then returns the count
  // sent, and the next call, starting at the failed datagram, reports its error.
  if (sent < 0) return Err{OsError{errno}};
  return static_cast<std::size_t>(sent);
}

bool peer_refused(OsError e) { return e.code == ECONNREFUSED; }

}  // namespace vantor::platform

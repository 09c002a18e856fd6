// Datagram sockets on POSIX: the local address comes in an IP_PKTINFO or IPV6_PKTINFO control
// message, and the same message sent back makes the reply leave from that address.
#include "platform/datagram.h"

#include <netinet/in.h>
#include <netinet/udp.h>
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

constexpr std::size_t kMostMessages = 64;
// Datagrams that one message may carry for the system to cut (UDP_SEGMENT), and their bytes:
// within the limits of every kernel that has it.
constexpr std::size_t kMostSegments = 64;
constexpr std::size_t kMostSegmentBytes = 60'000;
// The largest datagram sent in segments: one that fits an Ethernet frame of 1 500 bytes over
// IPv4 or IPv6. A larger one would need the path's MTU to be known.
constexpr std::size_t kLargestSegment = 1'452;
// Whether datagrams of one size to one peer go as one message that the system cuts.
constexpr bool kSegment = true;
constexpr std::size_t kSendControlRoom = kControlRoom + CMSG_SPACE(sizeof(std::uint16_t));

bool same_route(const OutgoingDatagram& a, const OutgoingDatagram& b) {
  if (a.to_length != b.to_length) return false;
  if (a.to != b.to &&
      (a.to == nullptr || b.to == nullptr || std::memcmp(a.to, b.to, a.to_length) != 0)) {
    return false;
  }
  const DatagramDestination none{};
  const DatagramDestination& fa = a.from != nullptr ? *a.from : none;
  const DatagramDestination& fb = b.from != nullptr ? *b.from : none;
  return fa.family == fb.family && fa.address == fb.address;
}

// How many datagrams from the front of `batch` one message can carry, cut by the system at
// the first one's size: datagrams of that size to the same peer from the same address, of
// which only the last may be shorter (the system's rule). 1 when none can join the first.
std::size_t segment_group(std::span<const OutgoingDatagram> batch) {
  const std::size_t size = batch.empty() ? 0 : batch[0].size;
  if (size == 0 || size > kLargestSegment) return 1;
  std::size_t n = 1, bytes = size;
  while (n < batch.size() && n < kMostSegments && same_route(batch[0], batch[n])) {
    std::size_t next = batch[n].size;
    if (next == 0 || next > size || bytes + next > kMostSegmentBytes) break;
    ++n;
    bytes += next;
    if (next < size) break;
  }
  return n;
}

// Sends the batch in one sendmmsg call, in groups cut by the system where `segment`: the
// count of datagrams that went, or the error of the first message when none did.
Result<std::size_t, OsError> send_messages(int fd, std::span<const OutgoingDatagram> batch,
                                           bool segment) {
  alignas(cmsghdr) unsigned char control[kMostMessages][kSendControlRoom];
  iovec iov[kMostMessages];
  mmsghdr msgs[kMostMessages] = {};
  std::size_t carried[kMostMessages];
  const std::size_t datagrams = batch.size() < kMostMessages ? batch.size() : kMostMessages;
  if (datagrams == 0) return std::size_t{0};
  std::size_t m = 0;
  for (std::size_t d = 0; d < datagrams; d += carried[m++]) {
    std::size_t group = segment ? segment_group(batch.subspan(d, datagrams - d)) : 1;
    for (std::size_t k = 0; k < group; ++k) {
      iov[d + k] = iovec{const_cast<char*>(batch[d + k].data), batch[d + k].size};
    }
    const OutgoingDatagram& first = batch[d];
    msghdr& h = msgs[m].msg_hdr;
    h.msg_name = const_cast<void*>(first.to);
    h.msg_namelen = static_cast<socklen_t>(first.to_length);
    h.msg_iov = &iov[d];
    h.msg_iovlen = group;
    std::size_t length = first.from != nullptr ? write_source(*first.from, control[m]) : 0;
    if (group > 1) {
      auto* c = reinterpret_cast<cmsghdr*>(control[m] + length);
      auto size = static_cast<std::uint16_t>(first.size);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof size);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      length += CMSG_SPACE(sizeof size);
    }
    if (length > 0) {
      h.msg_control = control[m];
      h.msg_controllen = length;
    }
    carried[m] = group;
  }
  int sent;
  do {
    sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A failure after the first message went is not reported: the call then returns the count
  // sent, and the next call, starting at the failed message, reports its error.
  if (sent < 0) return Err{OsError{errno}};
  std::size_t went = 0;
  for (int i = 0; i < sent; ++i) went += carried[i];
  return went;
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
  int fd = static_cast<int>(s);
  auto sent = send_messages(fd, batch, kSegment);
  // A device that cannot cut datagrams itself (no checksum offload: EIO) or a segment beyond
  // the path's MTU (EMSGSIZE, EINVAL on older kernels) refuses the grouped message; the group
  // then goes again as datagrams of their own, which the system may fragment.
  const int refused = sent ? 0 : sent.error().code;
  if ((refused == EIO || refused == EMSGSIZE || refused == EINVAL) && kSegment &&
      segment_group(batch) > 1) {
    return send_messages(fd, batch, false);
  }
  return sent;
}

bool peer_refused(OsError e) { return e.code == ECONNREFUSED; }

// BSD systems have the option too, but give each datagram to the socket bound last rather than
// spreading peers over the group.
#ifdef __linux__
bool datagram_port_sharing() { return true; }

// The kernel lets a socket join an address only when every socket bound there set the option
// and all belong to one user.
Result<void, OsError> share_datagram_port(NativeSocket s) {
  return set_on(static_cast<int>(s), SOL_SOCKET, SO_REUSEPORT);
}
#else
bool datagram_port_sharing() { return false; }

Result<void, OsError> share_datagram_port(NativeSocket) { return Err{OsError{ENOPROTOOPT}}; }
#endif

}  // namespace vantor::platform

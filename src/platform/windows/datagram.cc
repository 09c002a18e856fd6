// Datagram sockets on Windows: WSARecvMsg and WSASendMsg with IP_PKTINFO or IPV6_PKTINFO control
// data, and SIO_UDP_CONNRESET off, without which an ICMP port-unreachable report fails the
// socket's next receive with WSAECONNRESET.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <atomic>
#include <cstring>

#include "platform/datagram.h"

namespace vantor::platform {
namespace {

constexpr std::size_t kControlRoom = WSA_CMSG_SPACE(sizeof(IN6_PKTINFO));

// WSARecvMsg is reached through the provider's function table, not exported; the pointer is the
// same for every socket of the provider, so it is looked up once.
LPFN_WSARECVMSG recv_msg_function(SOCKET s) {
  static std::atomic<LPFN_WSARECVMSG> cached{nullptr};
  LPFN_WSARECVMSG f = cached.load(std::memory_order_acquire);
  if (f != nullptr) return f;
  GUID id = WSAID_WSARECVMSG;
  DWORD got = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &got,
                 nullptr, nullptr) != 0) {
    return nullptr;
  }
  cached.store(f, std::memory_order_release);
  return f;
}

void read_destination(WSAMSG& msg, DatagramDestination* to) {
  *to = DatagramDestination{};
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      to->family = DatagramDestination::Family::v4;
      std::memcpy(to->address.data(), &info.ipi_addr, 4);
      to->interface = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      to->family = DatagramDestination::Family::v6;
      std::memcpy(to->address.data(), &info.ipi6_addr, 16);
      to->interface = info.ipi6_ifindex;
    }
  }
}

std::size_t write_source(const DatagramDestination& from, char* room) {
  auto* c = reinterpret_cast<WSACMSGHDR*>(room);
  if (from.family == DatagramDestination::Family::v4) {
    IN_PKTINFO info{};
    std::memcpy(&info.ipi_addr, from.address.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    return WSA_CMSG_SPACE(sizeof info);
  }
  if (from.family == DatagramDestination::Family::v6) {
    IN6_PKTINFO info{};
    std::memcpy(&info.ipi6_addr, from.address.data(), 16);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof info);
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    return WSA_CMSG_SPACE(sizeof info);
  }
  return 0;
}

}  // namespace

Result<void, OsError> prepare_datagram_socket(NativeSocket s, bool v6, bool destinations) {
  auto socket = static_cast<SOCKET>(s);
  BOOL off = FALSE;
  DWORD got = 0;
  if (::WSAIoctl(socket, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr,
                 nullptr) != 0) {
    return Err{OsError{::WSAGetLastError()}};
  }
  if (!destinations) return {};
  DWORD on = 1;
  int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int name = v6 ? IPV6_PKTINFO : IP_PKTINFO;
  if (::setsockopt(socket, level, name, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return {};
}

Result<std::size_t, OsError> receive_datagram(NativeSocket s, std::span<char> into, void* from,
                                              std::size_t* from_length, DatagramDestination* to) {
  auto socket = static_cast<SOCKET>(s);
  LPFN_WSARECVMSG recv_msg = recv_msg_function(socket);
  if (recv_msg == nullptr) return Err{OsError{::WSAGetLastError()}};
  alignas(WSACMSGHDR) char control[kControlRoom];
  WSABUF data{static_cast<ULONG>(into.size()), into.data()};
  WSAMSG msg{};
  msg.name = static_cast<LPSOCKADDR>(from);
  msg.namelen = static_cast<INT>(*from_length);
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD got = 0;
  if (recv_msg(socket, &msg, &got, nullptr, nullptr) != 0) {
    return Err{OsError{::WSAGetLastError()}};
  }
  *from_length = static_cast<std::size_t>(msg.namelen);
  read_destination(msg, to);
  return static_cast<std::size_t>(got);
}

// Windows has no call that takes several datagrams at once outside registered I/O.
Result<std::size_t, OsError> receive_datagrams(NativeSocket s, std::span<DatagramSlot> slots) {
  std::size_t got = 0;
  for (DatagramSlot& slot : slots) {
    slot.from_length = slot.from_room;
    auto one = receive_datagram(s, {slot.data, slot.room}, slot.from, &slot.from_length, &slot.to);
    if (!one) {
      if (got == 0) return Err{one.error()};
      break;
    }
    slot.size = *one;
    ++got;
  }
  return got;
}

Result<void, OsError> send_datagram(NativeSocket s, std::span<const char> data, const void* to,
                                    std::size_t to_length, const DatagramDestination& from) {
  alignas(WSACMSGHDR) char control[kControlRoom] = {};
  WSABUF buffer{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
  WSAMSG msg{};
  msg.name = static_cast<LPSOCKADDR>(const_cast<void*>(to));
  msg.namelen = static_cast<INT>(to_length);
  msg.lpBuffers = &buffer;
  msg.dwBufferCount = 1;
  std::size_t control_length = write_source(from, control);
  if (control_length > 0) msg.Control = WSABUF{static_cast<ULONG>(control_length), control};
  DWORD sent = 0;
  if (::WSASendMsg(static_cast<SOCKET>(s), &msg, 0, &sent, nullptr, nullptr) != 0) {
    return Err{OsError{::WSAGetLastError()}};
  }
  return {};
}

bool peer_refused(OsError e) { return e.code == WSAECONNRESET || e.code == WSAECONNREFUSED; }

// SO_REUSEADDR on Windows lets any later socket take the address over, which is no sharing.
bool datagram_port_sharing() { return false; }

Result<void, OsError> share_datagram_port(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }

}  // namespace vantor::platform

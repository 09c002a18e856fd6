// Datagram sockets on Windows: WSARecvMsg and WSASendMsg with IP_PKTINFO or IPV6_PKTINFO control
// data, and SIO_UDP_CONNRESET off, without which an ICMP port-unreachable report fails the
// socket's next receive with WSAECONNRESET.
#include "platform/datagram.h"

#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <asio/windows/overlapped_ptr.hpp>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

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
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &got, nullptr,
                 nullptr) != 0) {
    return nullptr;
  }
  cached.store(f, std::memory_order_release);
  return f;
}

void read_destination(WSAMSG& msg, DatagramDestination* to) {
  *to = DatagramDestination{};
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    // A header of no length would be read again and again.
    if (c->cmsg_len < sizeof(WSACMSGHDR)) break;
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

// What a waiting receive keeps in its slot for the system until it completes.
struct WaitingReceive {
  WSAMSG msg;
  WSABUF data;
  alignas(WSACMSGHDR) char control[kControlRoom];
};
static_assert(sizeof(WaitingReceive) <= kReceiveSystemRoom);
static_assert(alignof(WaitingReceive) <= alignof(std::max_align_t));

WaitingReceive& waiting_of(ReceiveSlot& slot) {
  return *std::launder(reinterpret_cast<WaitingReceive*>(slot.system));
}

// The sender's length from its family: the system's own count is not reported in the same
// place by every implementation once an overlapped receive completes.
std::size_t sender_length(const DatagramSlot& d, const WSAMSG& msg) {
  if (d.from == nullptr) return 0;
  auto family = static_cast<const sockaddr*>(d.from)->sa_family;
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return static_cast<std::size_t>(msg.namelen);
}

Result<void, OsError> finish_receive(ReceiveSlot& slot, const std::error_code& ec,
                                     std::size_t size) {
  if (ec) return Err{OsError{ec.value()}};
  WaitingReceive& w = waiting_of(slot);
  DatagramSlot& d = slot.datagram;
  d.size = size;
  d.from_length = sender_length(d, w.msg);
  if (slot.destinations) {
    read_destination(w.msg, &d.to);
  } else {
    d.to = DatagramDestination{};
  }
  return {};
}

}  // namespace

bool receives_wait_in_system() { return true; }

void start_receive(asio::ip::udp::socket& socket, std::shared_ptr<ReceiveSlot> slot,
                   std::shared_ptr<DatagramReceiver> to) {
  auto* w = new (slot->system) WaitingReceive{};
  DatagramSlot& d = slot->datagram;
  if (d.from != nullptr) std::memset(d.from, 0, d.from_room);
  w->data = WSABUF{static_cast<ULONG>(d.room), d.data};
  w->msg.name = static_cast<LPSOCKADDR>(d.from);
  w->msg.namelen = d.from != nullptr ? static_cast<INT>(d.from_room) : 0;
  w->msg.lpBuffers = &w->data;
  w->msg.dwBufferCount = 1;
  if (slot->destinations) w->msg.Control = WSABUF{sizeof w->control, w->control};
  auto s = static_cast<SOCKET>(socket.native_handle());
  LPFN_WSARECVMSG recv_msg = recv_msg_function(s);
  const DWORD missing = ::WSAGetLastError();
  WSAMSG* msg = &w->msg;
  // The operation holds the slot and the receiver; Asio frees it before calling, into a cache
  // of its thread that the next receive takes it from again.
  asio::windows::overlapped_ptr op(
      socket.get_executor(),
      [slot = std::move(slot), to = std::move(to)](std::error_code ec, std::size_t n) mutable {
        auto outcome = finish_receive(*slot, ec, n);
        to->received(std::move(slot), outcome);
      });
  if (recv_msg == nullptr) {
    return op.complete(std::error_code(static_cast<int>(missing), asio::system_category()), 0);
  }
  // Completing at once still queues its completion: Asio leaves the socket's handle in the
  // mode where every overlapped operation does.
  if (recv_msg(s, msg, nullptr, op.get(), nullptr) == 0) {
    op.release();
    return;
  }
  int error = ::WSAGetLastError();
  if (error == WSA_IO_PENDING) {
    op.release();
    return;
  }
  op.complete(std::error_code(error, asio::system_category()), 0);
}

Result<void, OsError> prepare_datagram_socket(NativeSocket s, bool v6, bool destinations) {
  auto socket = static_cast<SOCKET>(s);
  BOOL off = FALSE;
  DWORD got = 0;
  if (::WSAIoctl(socket, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr) !=
      0) {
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

Result<void, OsError> keep_peer_refusals(NativeSocket s) {
  BOOL on = TRUE;
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_UDP_CONNRESET, &on, sizeof on, nullptr, 0, &got,
                 nullptr, nullptr) != 0) {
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

// An overlapped receive reports the system's code rather than Winsock's: Windows names the
// port unreachable, Wine the connection refused.
bool peer_refused(OsError e) {
  return e.code == WSAECONNRESET || e.code == WSAECONNREFUSED || e.code == ERROR_PORT_UNREACHABLE ||
         e.code == ERROR_CONNECTION_REFUSED;
}

// SO_REUSEADDR on Windows lets any later socket take the address over, which is no sharing.
bool datagram_port_sharing() { return false; }

Result<void, OsError> share_datagram_port(NativeSocket) { return Err{OsError{WSAEOPNOTSUPP}}; }

}  // namespace vantor::platform

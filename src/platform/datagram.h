// Datagram sockets beyond what Asio offers: the local address each datagram came to, a reply
// sent from that address, ICMP reports kept away from sockets that serve many peers, and an
// address shared among sockets of one process.
// Implemented in posix/ and windows/; every function is safe from any thread, one socket being
// used by one thread at a time.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "platform/errors.h"
#include "platform/sockets.h"

namespace vantor::platform {

// The local address a datagram came to, as the system reported it: where a reply must come
// from for the peer to take it for one. `family` none when the system said nothing.
struct DatagramDestination {
  enum class Family : std::uint8_t { none, v4, v6 };
  Family family = Family::none;
  std::array<unsigned char, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint32_t interface = 0;
};

// Readies the datagram socket `s` for its work: on Windows, a port-unreachable report no longer
// fails its next receive (SIO_UDP_CONNRESET off), which would otherwise let one peer that went
// away stop a socket that serves many; with `destinations`, its receives report the local
// address of each datagram (`v6`: the socket is IPv6, which then also reports IPv4 peers' ones
// where it takes them).
Result<void, OsError> prepare_datagram_socket(NativeSocket s, bool v6, bool destinations);

// Takes the next datagram waiting on the non-blocking socket `s` into `into`, whose size must
// be above the largest datagram (65 527 bytes) so that none is cut: its size, its sender in
// `from` (the system's own form; room `*from_length`, which then holds the size used) and the
// address it came to in `*to`. would_block() tells when none waits.
Result<std::size_t, OsError> receive_datagram(NativeSocket s, std::span<char> into, void* from,
                                              std::size_t* from_length, DatagramDestination* to);

// One datagram of a batch: the caller's room for it and its sender, and what a receive found.
struct DatagramSlot {
  char* data = nullptr;  // room for the largest datagram, as for receive_datagram
  std::size_t room = 0;
  void* from = nullptr;  // room for the sender, the system's own form
  std::size_t from_room = 0;
  std::size_t size = 0;         // set by a receive: the datagram's size
  std::size_t from_length = 0;  // set by a receive: the size of the sender used
  DatagramDestination to;       // set by a receive
};

// Takes as many datagrams as wait on the non-blocking socket `s`, up to slots.size(), in the
// order the socket delivers them: their count, at least one. Linux takes them in one call
// (recvmmsg); elsewhere one call each. Fails as receive_datagram does when none waits or the
// first receive fails; a later failure ends the batch before that datagram.
Result<std::size_t, OsError> receive_datagrams(NativeSocket s, std::span<DatagramSlot> slots);

// Sends `data` as one datagram from the non-blocking socket `s` to `to` (the system's own form),
// from the local address `from` unless its family is none. A full send buffer fails with an
// error that would_block() or out_of_resources() accepts; nothing is queued.
Result<void, OsError> send_datagram(NativeSocket s, std::span<const char> data, const void* to,
                                    std::size_t to_length, const DatagramDestination& from);

// Whether several datagram sockets of this process can share one address, the system handing
// each peer's datagrams to one of them, picked by a hash of the peer's address and port, so that
// a peer stays on its socket while the group stays the same: Linux's SO_REUSEPORT. False on
// Windows, whose SO_REUSEADDR lets a later socket take an address's datagrams from an earlier
// one instead.
bool datagram_port_sharing();

// Lets the datagram socket `s` share its address with sockets of the same user that call this
// before they bind to it. Call it on the first socket after its own bind, which took the address
// alone and so fails as ever where anyone holds it; another program then still cannot bind
// there unless it, too, asks to share. Fails where datagram_port_sharing() is false.
Result<void, OsError> share_datagram_port(NativeSocket s);

// True when `e` says the peer's port was unreachable (an ICMP report on a connected socket).
bool peer_refused(OsError e);

// Gives the connected datagram socket `s`, readied without destinations, its port-unreachable
// reports back: on Windows SIO_UDP_CONNRESET on again, so that a receive or send after one
// fails and peer_refused() accepts its error. A socket of one peer loses nothing by them, and
// they are its only news that the peer's port is closed. POSIX reports them anyway.
Result<void, OsError> keep_peer_refusals(NativeSocket s);

// Receives left waiting in the system, where that is the run time's own way of waiting: on
// Windows an overlapped WSARecvMsg, which completes on the completion port that runs the
// socket's io_context, while Asio's waits for readiness there go through a select thread of its
// own (one select() over all its sockets whenever one is ready). True there. Elsewhere readiness
// and non-blocking receives take more than one datagram per wait and need no buffer per
// waiting socket, and this is false; start_receive works there too, through a readiness wait.
bool receives_wait_in_system();

// Room a waiting receive needs beside its datagram's: the system's message header and control
// data, which must stay where they are until the receive completes.
inline constexpr std::size_t kReceiveSystemRoom = 160;

// One receive that waits: room for the datagram and its sender (`datagram`), and what the system
// needs meanwhile. `owner` is the caller's own.
struct ReceiveSlot {
  DatagramSlot datagram;
  bool destinations = false;  // report the local address (the socket is prepared for it)
  void* owner = nullptr;
  alignas(std::max_align_t) unsigned char system[kReceiveSystemRoom];
};

// What takes completed receives.
class DatagramReceiver {
 public:
  // `slot`'s receive completed: its datagram is in slot->datagram (size, from_length, to), or
  // the receive failed (closing the socket fails a waiting one). Runs on the socket's executor.
  virtual void received(std::shared_ptr<ReceiveSlot> slot, Result<void, OsError> outcome) = 0;

 protected:
  ~DatagramReceiver() = default;
};

// Starts one receive on `socket` into `slot`, which it holds, with `to`, until to->received()
// is called with it: an aliasing pointer that holds the slot's owner keeps the owner's buffers
// in place for the system. The socket must live as long as the slot's owner. Call on the
// socket's executor; several receives may wait on one socket, and complete in the order the
// socket delivers datagrams when one thread runs the executor.
void start_receive(asio::ip::udp::socket& socket, std::shared_ptr<ReceiveSlot> slot,
                   std::shared_ptr<DatagramReceiver> to);

}  // namespace vantor::platform

// Receives that wait on POSIX: the run time's reactor is the system's own poller, so a receive
// waits for readiness and then takes its datagram without blocking. The relay takes datagrams
// in batches instead; this serves where one receive at a time is wanted.
#include <utility>

#include "platform/datagram.h"

namespace vantor::platform {

bool receives_wait_in_system() { return false; }

Result<void, OsError> keep_peer_refusals(NativeSocket) { return {}; }

void start_receive(asio::ip::udp::socket& socket, std::shared_ptr<ReceiveSlot> slot,
                   std::shared_ptr<DatagramReceiver> to) {
  socket.async_wait(
      asio::ip::udp::socket::wait_read,
      [s = &socket, slot = std::move(slot), to = std::move(to)](std::error_code ec) mutable {
        if (ec) return to->received(std::move(slot), Err{OsError{ec.value()}});
        DatagramSlot& d = slot->datagram;
        d.from_length = d.from_room;
        auto native = static_cast<NativeSocket>(s->native_handle());
        auto got = receive_datagram(native, {d.data, d.room}, d.from, &d.from_length, &d.to);
        if (!got && would_block(got.error())) {
          return start_receive(*s, std::move(slot), std::move(to));
        }
        if (!got) return to->received(std::move(slot), Err{got.error()});
        d.size = *got;
        to->received(std::move(slot), {});
      });
}

}  // namespace vantor::platform

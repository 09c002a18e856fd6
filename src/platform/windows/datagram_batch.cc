// Datagram batches on Windows: the system has no call that sends several datagrams at once, so
// each goes in a call of its own.
#include "platform/datagram_batch.h"

namespace vantor::platform {

Result<std::size_t, OsError> send_datagrams(NativeSocket s,
                                            std::span<const OutgoingDatagram> batch) {
  std::size_t sent = 0;
  for (const OutgoingDatagram& d : batch) {
    auto one = send_datagram(s, {d.data, d.size}, d.to, d.to_length,
                             d.from != nullptr ? *d.from : DatagramDestination{});
    if (!one) {
      if (sent == 0) return Err{one.error()};
      break;
    }
    ++sent;
  }
  return sent;
}

}  // namespace vantor::platform

// What the UDP sockets of one forwarder count, for a metrics scrape: sessions, datagrams and
// bytes each way, and the datagrams dropped, by reason. Written by the one thread that runs the
// forwarder's socket and its sessions, read from any thread; a read may lag a write slightly.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantor::proxy::udp {

enum class Direction : std::size_t { to_upstream, to_client };

enum class Drop : std::size_t {
  send_buffer_full,  // the destination socket could take no datagram now
  send_failed,       // the system refused the send for another reason
  receive_failed,    // a receive on the listening socket failed
  not_admitted,      // the allow and deny lists do not serve the client
  no_upstream,       // the session's upstream was not ready yet, or could not be opened
};
inline constexpr std::size_t kDrops = 5;

// The label of `d` in metrics and in session lines.
constexpr std::string_view drop_name(Drop d) {
  constexpr std::array<std::string_view, kDrops> kNames = {
      "send_buffer_full", "send_failed", "receive_failed", "not_admitted", "no_upstream"};
  return kNames[static_cast<std::size_t>(d)];
}

struct Counters {
  using Count = std::atomic<std::uint64_t>;
  Count sessions_active{0};
  Count sessions_total{0};
  std::array<Count, 2> datagrams{};  // by Direction
  std::array<Count, 2> bytes{};      // by Direction
  std::array<Count, kDrops> dropped{};

  Count& datagrams_of(Direction d) { return datagrams[static_cast<std::size_t>(d)]; }
  Count& bytes_of(Direction d) { return bytes[static_cast<std::size_t>(d)]; }
  Count& dropped_of(Drop d) { return dropped[static_cast<std::size_t>(d)]; }
};

// Adds to a count that only the calling thread writes: a plain load and store, which costs no
// locked instruction on the datagram path.
inline void add(Counters::Count& c, std::uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void subtract(Counters::Count& c, std::uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

}  // namespace vantor::proxy::udp

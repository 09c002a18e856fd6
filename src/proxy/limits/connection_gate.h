// The connection limit of one forwarding entry (max_connections), shared by all its forwarders'
// accept loops and relay engines and by its connections. While the entry holds its limit, no
// accept path takes a connection: clients wait in the listening sockets' queues, and each path
// asks to be woken when a connection ends. The count is one atomic word; the lock guards only
// the list of woken paths, taken when the limit holds. Every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::proxy {

class ConnectionGate {
 public:
  // `listen`: the entry's listen text, for its log lines. No limit: every accept goes through,
  // and connections are only counted.
  ConnectionGate(std::string listen, std::optional<std::size_t> limit);

  // A reload's new limit, for the accepts from now on; live connections stay.
  void set_limit(std::optional<std::size_t> limit);

  // Reserves a place for the connection that an accept would take, or false while the entry's
  // connections and reservations fill its limit: then nothing is accepted, and when_open() tells
  // when to try again. The first refusal after the limit was clear logs a WARN, but only when
  // live connections fill it: every engine woken by one listening socket reserves before its
  // accept, and reservations that found no client are no limit reached. Nor does a `tentative`
  // refusal mark it: an accept that only looks whether a client waits, after a wake.
  bool try_enter(bool tentative = false);
  // Takes a place whatever the limit: for the clients that a closing socket would reset.
  void enter_beyond() { places_.fetch_add(kConnection); }
  // Gives a live connection's place back: it has ended.
  void leave();
  // An accept with a reservation took a connection, which holds the place from now on: one that
  // waited, while the limit held.
  void taken();
  // An accept with a reservation found no client waiting: the place goes back, and the entry
  // is clear of its limit again (an INFO line, once).
  void queue_empty();
  // An accept with a reservation failed: the place goes back, and nothing else changes.
  void drop();

  // Calls `wake` once, on the thread that frees a place or at once on this one when one is
  // free now; the id forgets it. `wake` must not block.
  std::uint64_t when_open(std::function<void()> wake);
  void forget(std::uint64_t id);

  // Clients the entry took after they had waited for its limit, since it started.
  std::uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }
  // Whether the entry has a limit at all (max_connections).
  bool has_limit() const { return limit_.load(std::memory_order_relaxed) != 0; }
  // Whether the limit holds back clients now.
  bool limited() const { return limited_.load(std::memory_order_relaxed); }
  // Places held: live connections and reservations.
  std::size_t live() const { return held(places_.load(std::memory_order_relaxed)); }
  // Places reserved by accepts that have not taken their connection yet.
  std::size_t reserved() const { return reserved(places_.load(std::memory_order_relaxed)); }

 private:
  // One word holds the places (low half) and, of them, the reservations (high half).
  static constexpr std::uint64_t kConnection = 1;
  static constexpr std::uint64_t kReservation = kConnection | (std::uint64_t{1} << 32);
  static std::size_t held(std::uint64_t w) { return static_cast<std::size_t>(w & 0xffffffffU); }
  static std::size_t reserved(std::uint64_t w) { return static_cast<std::size_t>(w >> 32); }

  bool has_room() const;
  void give_back(std::uint64_t amount);
  void wake_all();

  const std::string listen_;
  std::atomic<std::size_t> limit_;  // 0: none
  std::atomic<std::uint64_t> places_{0};
  std::atomic<std::uint64_t> waits_{0};
  std::atomic<bool> limited_{false};
  std::atomic<bool> waiting_{false};  // some path waits to be woken
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes_;
  std::uint64_t next_id_ = 0;
};

// A connection's place in its entry's gate, given back as it goes. Movable.
class GatePlace {
 public:
  GatePlace() = default;
  // Holds a place that `gate` gave the caller (try_enter() was true, or enter_beyond()); none
  // with no gate.
  explicit GatePlace(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
  GatePlace(GatePlace&&) noexcept = default;
  GatePlace& operator=(GatePlace&& other) noexcept {
    std::swap(gate_, other.gate_);
    return *this;
  }
  ~GatePlace() {
    if (gate_) gate_->leave();
  }
  // The accept found no client: the place goes back as ConnectionGate::queue_empty() says.
  void queue_empty() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->queue_empty();
  }
  // The accept failed: the place goes back as ConnectionGate::drop() says.
  void drop() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->drop();
  }

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

}  // namespace vantor::proxy

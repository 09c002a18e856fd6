// The sweep of the portable copies' time-outs, one per io_context: one timer, armed only while
// a copy with time-outs runs there, that compares each such copy's byte counts with those of
// the last sweep (quiet_watch.h). A copy that timed out is told on the sweep's thread and ends
// itself on its own executor. Copies on several threads (strands of one io_context) share it:
// its list is locked as a copy starts and ends and once a sweep, never per read or write.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <optional>

#include "proxy/limits/quiet_watch.h"

namespace vantor::proxy {

// A copy that the sweep watches. The counts are read from the sweep's thread while the copy's
// own thread writes them, hence atomics, written with plain relaxed stores by their one writer.
class Swept {
 public:
  Swept(const CopyLimits& limits) : quiet_(limits, SweepClock::now()) {}
  virtual ~Swept() = default;
  // The bytes written both ways so far, and whether one direction has ended and not the other.
  virtual std::uint64_t moved() const = 0;
  virtual bool half_closed() const = 0;
  // The time-out `why` ran out. Called under the sweep's lock, on its thread: post, never block.
  virtual void expire(Expiry why) = 0;

 private:
  friend class PortableSweep;
  QuietWatch quiet_;
  Swept* prev = nullptr;
  Swept* next = nullptr;
};

class PortableSweep final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PortableSweep(asio::execution_context& context) : service(context) {}

  // Watches `copy` from now on, sweeping on `ex` every sweep_period(limits) or sooner.
  void add(Swept& copy, const CopyLimits& limits, const asio::any_io_executor& ex);
  // Stops watching `copy`; nothing when it is not watched. Call before it is destroyed.
  void remove(Swept& copy);

 private:
  void shutdown() override;
  void arm();
  void sweep();

  std::mutex mu_;
  Swept* copies_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  std::chrono::milliseconds every_{0};
  bool armed_ = false;
  bool stopped_ = false;
};

// The sweep of the io_context behind `ex`.
PortableSweep& portable_sweep(const asio::any_io_executor& ex);

}  // namespace vantor::proxy

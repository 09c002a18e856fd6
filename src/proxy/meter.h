// What the forwarders and the relay count for the metrics endpoint, kept where each count
// happens: every thread adds to tallies of its own, which only it writes, so an add is a plain
// load and store (no read-modify-write, no lock) and the reader sums the threads' tallies
// when it is asked. A connection's bytes are added as they are written, so a scrape sees a
// live connection's bytes at once.
//
// Meters are shared (std::shared_ptr) by an entry's forwarders, their connections and the
// endpoint's registry; any thread may add to them and read them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proxy/refusals.h"

namespace vantor::proxy {

// A count that one thread at a time adds to and any thread reads.
class Tally {
 public:
  void add(std::uint64_t n) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t read() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Upper bounds, in seconds, of the buckets of a finished connection's length (1 ms to a day)
// and of an upstream connect's.
inline constexpr std::array<double, 19> kDurationBounds{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,     2.5,  5,     10,   30,  60,
                                                        300,   900,   3600, 14400, 86400};
inline constexpr std::array<double, 14> kConnectBounds{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// One thread's part of a histogram: a count per bucket (not cumulative; the last one holds what
// is above every bound) and the sum of what was observed.
template <std::size_t N>
struct HistogramTallies {
  std::array<Tally, N + 1> buckets;
  Tally sum_ns;

  void observe(std::chrono::nanoseconds d, const std::array<double, N>& bounds) noexcept {
    const double seconds = std::chrono::duration<double>(d).count();
    std::size_t i = 0;
    while (i < N && seconds > bounds[i]) ++i;
    buckets[i].add(1);
    sum_ns.add(d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0);
  }
};

// Sides of the byte counts: client to server, server to client.
inline constexpr std::size_t kToUpstream = 0;
inline constexpr std::size_t kToDownstream = 1;

// Each thread's tallies on cache lines of their own: threads that write side by side must not
// take the line from each other.
inline constexpr std::size_t kTallyAlignment = 64;

struct alignas(kTallyAlignment) EntryTallies {
  Tally accepted, closed, accept_pauses;
  std::array<Tally, 2> bytes;
  HistogramTallies<kDurationBounds.size()> duration;
};

struct alignas(kTallyAlignment) ConnectTallies {
  HistogramTallies<kConnectBounds.size()> connect_time;
};

// How many threads have tallies of their own at once: past that, threads share them, and a
// count may then be lost to a race (never more than that).
std::size_t thread_tally_slots();

// The calling thread's index among the threads that run now, below thread_tally_slots() unless
// more threads than that run; an exited thread's index goes to the next new one.
std::size_t thread_tally_index();

// Every thread's tallies of one kind.
template <class T>
class PerThread {
 public:
  PerThread() : slots_(new std::atomic<T*>[thread_tally_slots()]), size_(thread_tally_slots()) {
    for (std::size_t i = 0; i < size_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;
  ~PerThread() {
    for (std::size_t i = 0; i < size_; ++i) delete slots_[i].load(std::memory_order_relaxed);
  }

  // The calling thread's tallies, made on its first use; nothing when memory has run out.
  T* mine() noexcept {
    std::atomic<T*>& slot = slots_[thread_tally_index() % size_];
    if (T* t = slot.load(std::memory_order_acquire)) return t;
    T* made = new (std::nothrow) T();
    if (made == nullptr) return nullptr;
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    delete made;  // a thread that shares the slot made it first
    return expected;
  }

  // Calls `f` with each thread's tallies made so far. Any thread.
  template <class F>
  void each(F f) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (const T* t = slots_[i].load(std::memory_order_acquire)) f(*t);
    }
  }

 private:
  std::unique_ptr<std::atomic<T*>[]> slots_;
  std::size_t size_;
};

// What one entry counts, across all its forwarders and connections. Its refused clients are
// counted in `refusals`, to which its forwarders' targets point: a refusal is off the hot path,
// and a relaxed atomic per reason is all it needs.
class EntryMeter {
 public:
  PerThread<EntryTallies> tallies;
  RefusalCounts refusals;
};

// How long one upstream's connects took. Its other counts (connections made, failed, open) and
// whether it is up are the upstream group's own (upstreams/group.h).
class ConnectMeter {
 public:
  void observe(std::chrono::nanoseconds d) noexcept {
    if (ConnectTallies* t = tallies.mine()) t->connect_time.observe(d, kConnectBounds);
  }
  PerThread<ConnectTallies> tallies;
};

// The meter a forwarder's connections add to; when absent, nothing is counted. What they do
// with each upstream is counted by the entry's upstream group.
struct RouteMeters {
  std::shared_ptr<EntryMeter> entry;
};

// Adds `n` bytes that went `side` (kToUpstream or kToDownstream) to the calling thread's
// tallies of `meter`, when there is one.
inline void count_bytes(EntryMeter* meter, std::size_t side, std::uint64_t n) noexcept {
  if (meter == nullptr) return;
  if (EntryTallies* t = meter->tallies.mine()) t->bytes[side].add(n);
}

// An accept that failed for want of descriptors or memory, after which the forwarder pauses.
inline void count_accept_pause(const RouteMeters& meters) noexcept {
  if (!meters.entry) return;
  if (EntryTallies* t = meters.entry->tallies.mine()) t->accept_pauses.add(1);
}

// The counts of one connection, from its relay's start to its end: accepted and closed, and its
// length. Lives in the connection's task; each call counts on the thread that makes it.
class ConnectionTally {
 public:
  explicit ConnectionTally(const RouteMeters& meters);
  ~ConnectionTally();
  ConnectionTally(const ConnectionTally&) = delete;
  ConnectionTally& operator=(const ConnectionTally&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  const RouteMeters& meters_;
  Clock::time_point start_;
};

}  // namespace vantor::proxy

#include "proxy/meter.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/threads.h"

namespace vantor::proxy {
namespace {

// The indexes of threads that have ended, given to the next new threads, lowest first, so that
// indexes stay below the number of threads that run at once.
struct FreeIndexes {
  std::mutex mu;
  std::vector<std::size_t> free;
  std::size_t next = 0;
};

FreeIndexes& free_indexes() {
  static FreeIndexes* state = new FreeIndexes();  // threads may end after static destructors
  return *state;
}

std::size_t take_index() {
  FreeIndexes& s = free_indexes();
  std::lock_guard lock(s.mu);
  if (s.free.empty()) return s.next++;
  auto lowest = std::min_element(s.free.begin(), s.free.end());
  std::size_t i = *lowest;
  s.free.erase(lowest);
  return i;
}

// Held as the index plus one, so that a thread without an index reads nullptr. The system's
// slot rather than a thread_local: it stays readable while a thread's exit cleanups run,
// which may end connections and count them.
platform::ThreadSlot& index_slot() {
  static platform::ThreadSlot slot([](void* p) {
    FreeIndexes& s = free_indexes();
    std::lock_guard lock(s.mu);
    s.free.push_back(reinterpret_cast<std::uintptr_t>(p) - 1);
  });
  return slot;
}

}  // namespace

std::size_t thread_tally_slots() {
  // Workers are one per logical processor; the rest are the accept loops' and a few others.
  static const std::size_t slots =
      std::max<std::size_t>(64, 2 * platform::logical_processors() + 8);
  return slots;
}

std::size_t thread_tally_index() {
  if (void* p = index_slot().get()) return reinterpret_cast<std::uintptr_t>(p) - 1;
  // No room in the system's slots: the index is this thread's for the process's life.
  thread_local std::size_t kept = SIZE_MAX;
  if (kept != SIZE_MAX) return kept;
  std::size_t i = take_index();
  if (!index_slot().set(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1)))) kept = i;
  return i;
}

ConnectionTally::ConnectionTally(const RouteMeters& meters)
    : meters_(meters), start_(meters.entry ? Clock::now() : Clock::time_point()) {
  if (!meters_.entry) return;
  if (EntryTallies* t = meters_.entry->tallies.mine()) t->accepted.add(1);
}

ConnectionTally::~ConnectionTally() {
  if (!meters_.entry) return;
  if (EntryTallies* t = meters_.entry->tallies.mine()) {
    t->duration.observe(Clock::now() - start_, kDurationBounds);
    t->closed.add(1);
  }
}

}  // namespace vantor::proxy

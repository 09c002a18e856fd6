/*
 * Counts live connections against a limit that may change at run time, and calls back those
 * waiting for a place. A place taken with try_enter() is given back by leave() or queue_empty(); a
 * refused caller can register through when_open(). `mu_` guards the callback list, and `waiting_`
 * mirrors whether it holds anything, so leave() takes no lock when nobody waits.
 */
#include "proxy/connection_gate.h"

#include "logging/log.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

}  // namespace

ConnectionGate::ConnectionGate(std::string listen, std::optional<std::size_t> limit)
    : listen_(std::move(listen)), limit_(limit.value_or(0)) {}

void ConnectionGate::set_limit(std::optional<std::size_t> limit) {
  // Zero means no limit, so an explicit 0 acts like an absent value.
  limit_.store(limit.value_or(0));
  if (has_room()) wake_all();
}

bool ConnectionGate::has_room() const {
  const std::size_t limit = limit_.load();
  return limit == 0 || live_.load() < limit;
}

bool ConnectionGate::try_enter(bool tentative) {
  const std::size_t limit = limit_.load();
  if (limit == 0) {
    live_.fetch_add(1);
    return true;
  }
  std::size_t n = live_.load();
  while (n < limit) {
    // A failed exchange reloads `n`, so the limit is checked again before each retry.
    if (live_.compare_exchange_weak(n, n + 1)) return true;
  }
  if (tentative) return false;
  // The exchange lets one warning through until queue_empty() clears the flag.
  if (!limited_.exchange(true)) {
    logging::log(logging::Level::Warn, kTarget,
                 "{} holds max_connections ({}): new clients wait in the listen queue", listen_,
                 limit);
  }
  return false;
}

void ConnectionGate::leave() {
  live_.fetch_sub(1);
  // Paired with when_open()'s store and second look: either it sees this place free, or this
  // sees it waiting.
  if (waiting_.load() && has_room()) wake_all();
}

void ConnectionGate::taken() {
  if (limited_.load(std::memory_order_relaxed)) waits_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionGate::queue_empty() {
  leave();
  if (limited_.exchange(false)) {
    logging::log(logging::Level::Info, kTarget,
                 "{} is below max_connections ({}) again: clients are taken as they come", listen_,
                 limit_.load());
  }
}

std::uint64_t ConnectionGate::when_open(std::function<void()> wake) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    wakes_.emplace_back(id, std::move(wake));
    waiting_.store(true);
  }
  // A place freed before `waiting_` was set woke nobody, hence this second look. `wake` may
  // therefore run on this thread before the id is returned.
  if (has_room()) wake_all();
  return id;
}

void ConnectionGate::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(wakes_, [id](const auto& w) { return w.first == id; });
  waiting_.store(!wakes_.empty());
}

void ConnectionGate::wake_all() {
  decltype(wakes_) woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(wakes_);
    waiting_.store(false);
  }
  // Run outside the lock, so that a callback can call when_open() again. Being woken reserves no
  // place.
  for (auto& [id, wake] : woken) wake();
}

}  // namespace vantor::proxy

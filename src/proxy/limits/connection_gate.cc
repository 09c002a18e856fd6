/*
 * Counts the connections and accept reservations of an entry against its limit, and wakes those
 * waiting for room. try_enter() reserves a place; taken() then makes it a connection's, which
 * leave() ends, while queue_empty() and drop() return it unused. A refused caller registers with
 * when_open() and must call try_enter() again once woken, as a wake reserves nothing.
 */
#include "proxy/limits/connection_gate.h"

#include "logging/log.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

}  // namespace

ConnectionGate::ConnectionGate(std::string listen, std::optional<std::size_t> limit)
    : listen_(std::move(listen)), limit_(limit.value_or(0)) {}

void ConnectionGate::set_limit(std::optional<std::size_t> limit) {
  limit_.store(limit.value_or(0));
  if (has_room()) wake_all();
}

bool ConnectionGate::has_room() const {
  const std::size_t limit = limit_.load();
  return limit == 0 || held(places_.load()) < limit;
}

bool ConnectionGate::try_enter(bool tentative) {
  const std::size_t limit = limit_.load();
  if (limit == 0) {
    places_.fetch_add(kReservation);
    return true;
  }
  std::uint64_t w = places_.load();
  // A failed exchange reloads `w`, so the limit is tested again on the fresh count and two accepts
  // cannot both take the last place.
  while (held(w) < limit) {
    if (places_.compare_exchange_weak(w, w + kReservation)) return true;
  }
  // The places and the reservations among them come from one word, so that what the accepts
  // hold for clients they have not yet taken never counts as connections.
  if (tentative || held(w) - reserved(w) < limit) return false;
  if (!limited_.exchange(true)) {
    logging::log(logging::Level::Warn, kTarget,
                 "{} holds max_connections ({}): new clients wait in the listen queue", listen_,
                 limit);
  }
  return false;
}

void ConnectionGate::give_back(std::uint64_t amount) {
  places_.fetch_sub(amount);
  // Paired with when_open()'s store and second look: either it sees this place free, or this
  // sees it waiting.
  if (waiting_.load() && has_room()) wake_all();
}

void ConnectionGate::leave() { give_back(kConnection); }

void ConnectionGate::taken() {
  // Takes off only the high half's 1: the place stays held, so no room appears and nobody is
  // woken.
  places_.fetch_sub(kReservation - kConnection);
  if (limited_.load(std::memory_order_relaxed)) waits_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionGate::drop() { give_back(kReservation); }

void ConnectionGate::queue_empty() {
  drop();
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
  // Runs without mu_, so a wake may call when_open() again without deadlock. All waiters are woken
  // even for one free place; those that lose the race are refused and register anew.
  for (auto& [id, wake] : woken) wake();
}

}  // namespace vantor::proxy

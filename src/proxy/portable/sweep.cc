/*
 * Keeps a linked list of running copies and walks it from one timer, telling each copy whose
 * time-out has run out. add() links a copy and arms the timer; a sweep arms it again while copies
 * remain and lets it rest once the list is empty. After shutdown() nothing is linked or armed.
 */
#include "proxy/portable/sweep.h"

#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace vantor::proxy {

asio::execution_context::id PortableSweep::id;

void PortableSweep::add(Swept& copy, const CopyLimits& limits, const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  copy.prev = nullptr;
  copy.next = copies_;
  if (copies_) copies_->prev = &copy;
  copies_ = &copy;
  const auto period = sweep_period(limits);
  if (every_.count() == 0 || period < every_) every_ = period;
  if (!timer_) timer_.emplace(ex);
  arm();
}

void PortableSweep::remove(Swept& copy) {
  std::lock_guard lock(mu_);
  // An unlinked copy has no prev and is not the head, so a second remove() does nothing.
  if (copy.prev == nullptr && copies_ != &copy) return;
  if (copy.prev) copy.prev->next = copy.next;
  if (copy.next) copy.next->prev = copy.prev;
  if (copies_ == &copy) copies_ = copy.next;
  copy.prev = copy.next = nullptr;
}

// Under the lock.
void PortableSweep::arm() {
  if (armed_) return;
  armed_ = true;
  timer_->expires_after(every_);
  timer_->async_wait([this](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    sweep();
  });
}

void PortableSweep::sweep() {
  // Held for the whole walk: remove() waits for it, so a copy cannot be unlinked and destroyed in
  // the middle. expire() must therefore not call remove() itself.
  std::lock_guard lock(mu_);
  armed_ = false;
  if (stopped_) return;
  const auto now = SweepClock::now();
  for (Swept* c = copies_; c != nullptr; c = c->next) {
    const Expiry why = c->quiet_.check(now, c->moved(), c->half_closed());
    if (why != Expiry::none) c->expire(why);
  }
  if (copies_) {
    arm();
  } else {
    // Forgets the shortest period, so that the next copy's own applies.
    every_ = {};
  }
}

void PortableSweep::shutdown() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  timer_.reset();
}

PortableSweep& portable_sweep(const asio::any_io_executor& ex) {
  return asio::use_service<PortableSweep>(asio::query(ex, asio::execution::context));
}

}  // namespace vantor::proxy

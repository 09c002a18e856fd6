// The engine's sweep of its links' time-outs: one timer per engine, armed only while a link
// has time-outs, that compares each such link's byte counts with the last sweep's
// (quiet_watch.h). Reads and writes do nothing for it.
#include <asio/error.hpp>

#include "proxy/engine/parts.h"

namespace vantor::proxy {

using namespace engine;

void RelayEngine::watch_quiet(const CopyLimits& limits) {
  ++quiet_links_;
  const auto period = sweep_period(limits);
  // A shorter period than the armed one serves from the next sweep on.
  if (sweep_every_.count() == 0 || period < sweep_every_) sweep_every_ = period;
  arm_sweep();
}

void RelayEngine::arm_sweep() {
  if (sweeping_) return;
  if (!sweep_) sweep_.emplace(io_);
  sweeping_ = true;
  sweep_->expires_after(sweep_every_);
  sweep_->async_wait([this](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // the engine is going away
    sweep();
  });
}

// A link that timed out ends as a failure would, but with both sides closed in order: its peers
// read the end of their streams, and the copy's outcome is its counts.
void RelayEngine::sweep() {
  sweeping_ = false;
  const auto now = SweepClock::now();
  for (Link* l = links_; l != nullptr;) {
    Link* next = l->next;
    if (l->quiet && !l->connecting && !l->finished) {
      const bool half_closed = l->flow[0].done != l->flow[1].done;
      l->expired = l->quiet->check(now, l->flow[0].moved + l->flow[1].moved, half_closed);
      if (l->expired != Expiry::none) finish(*l);
    }
    l = next;
  }
  if (quiet_links_ > 0) {
    arm_sweep();
  } else {
    sweep_every_ = {};
  }
  // The links that ended are freed by the next turn.
  schedule();
}

}  // namespace vantor::proxy

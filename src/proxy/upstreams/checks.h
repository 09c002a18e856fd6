// Active checks of an entry's upstreams: every `interval`, a connect to each upstream, closed at
// once without a byte; one made within `timeout` is a pass. The group learns from each outcome
// and logs when an upstream goes out or comes back. The checks run on the executor given, each
// upstream's its own coroutine, spread over the interval; stop() may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <memory>

#include "proxy/lookup/blocking_pool.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy {

class HealthChecks {
 public:
  // No check starts after this and no outcome is taken in; one under way ends on its own, at
  // the latest after its timeout. Idempotent.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stopped_{false};
};

// Starts checking the upstreams of `group` on `io`, whose name lookups run on `pool` (which
// must outlive the run time). Nothing, and no cost, when the group has no checks or a lone
// upstream, which is never taken out.
std::shared_ptr<HealthChecks> start_health_checks(std::shared_ptr<UpstreamGroup> group,
                                                  asio::any_io_executor io, BlockingPool* pool);

}  // namespace vantor::proxy

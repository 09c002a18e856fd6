#include "proxy/forwarder/control.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantor::proxy {
namespace {

// How long stop() waits for the accept loops' executors to close their sockets: they are event
// loops that never block, so only a run time that is shutting down takes that long.
constexpr std::chrono::seconds kStopWait{10};

// Counts the closes that stop() waits for.
class Countdown {
 public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t left_;
};

}  // namespace

// The target of a forwarder of `listen` whose clients go to `connect` under `policy`, with
// `limits`. `pause` is that of the forwarder's listening socket. Its refused clients count to the
// entry's meter when there is one, else to `before` (the counts of its last target; none for a
// new forwarder), so that a reload loses none.
Target make_target(const Endpoint& listen, const std::string& connect, const ClientPolicy& policy,
                   std::shared_ptr<UpstreamGroup> upstreams, std::shared_ptr<AcceptPause> pause,
                   RouteMeters meters, std::string_view span_name,
                   std::shared_ptr<RefusalCounts> before, const ConnectionLimits& limits) {
  std::shared_ptr<RefusalCounts> refusals = std::move(before);
  if (meters.entry) refusals = {meters.entry, &meters.entry->refusals};
  if (!refusals) refusals = std::make_shared<RefusalCounts>();
  auto span = logging::Span::make(span_name, {{"listen", to_text(listen)}, {"connect", connect}});
  if (!upstreams) upstreams = UpstreamGroup::single(to_text(listen), connect);
  auto route = std::make_shared<const Route>(
      Route{listen, to_text(listen), connect, policy.header, std::move(upstreams), std::move(pause),
            std::move(meters), limits.copy, limits.idle_text, limits.half_close_text});
  return Target{std::move(span), std::move(route), std::make_shared<const ClientPolicy>(policy),
                std::move(refusals)};
}

void ForwarderControl::stop() {
  std::vector<Closer> closers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    closers.swap(closers_);
  }
  if (closers.empty()) return;
  auto left = std::make_shared<Countdown>(closers.size());
  for (Closer& close : closers) close([left] { left->done(); });
  left->wait_for(kStopWait);
}

void ForwarderControl::retarget(std::string connect, ClientPolicy policy, ConnectionLimits limits,
                                std::shared_ptr<UpstreamGroup> upstreams, RouteMeters meters) {
  std::lock_guard lock(mu_);
  target_ = std::make_shared<const Target>(
      make_target(target_->route->listen, connect, policy, std::move(upstreams),
                  target_->route->pause, std::move(meters), span_name_, target_->refusals, limits));
}

std::shared_ptr<const Target> ForwarderControl::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

bool ForwarderControl::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool ForwarderControl::add_listener(Closer close, bool confirmed) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  closers_.push_back(std::move(close));
  if (confirmed) listening_ = Listening::yes;
  tried_.notify_all();
  return true;
}

void ForwarderControl::listened() {
  std::lock_guard lock(mu_);
  listening_ = Listening::yes;
  tried_.notify_all();
}

void ForwarderControl::task_ended() {
  std::lock_guard lock(mu_);
  if (listening_ == Listening::trying) listening_ = Listening::never;
  tried_.notify_all();
}

bool ForwarderControl::wait_listening(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  tried_.wait_until(lock, deadline, [this] { return listening_ != Listening::trying; });
  return listening_ != Listening::never;
}

}  // namespace vantor::proxy

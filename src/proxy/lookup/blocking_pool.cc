#include "proxy/lookup/blocking_pool.h"

#include <deque>
#include <list>
#include <map>
#include <thread>
#include <vector>

namespace vantor::proxy {

// Everything the threads touch. Shared by the pool and by each thread, so that a thread that
// is still at work when the pool is gone (or the process ends) touches nothing freed.
struct BlockingPool::State : std::enable_shared_from_this<State> {
  struct LaneJobs {
    std::deque<std::unique_ptr<Job>> queue;
    std::size_t running = 0;
    std::uint64_t served = 0;
  };
  // One thread's place: the job handed to it, and its own wake-up.
  struct Seat {
    std::condition_variable wake;
    std::unique_ptr<Job> job;
    std::map<Lane, LaneJobs>::iterator lane;
  };

  State(PoolLimits l, std::chrono::milliseconds i) : limits(l), idle_end(i) {}
  void hand_out(std::unique_lock<std::mutex>& lock);
  bool start_thread(std::unique_ptr<Seat> seat);
  void finish(Seat& seat);

  const PoolLimits limits;
  const std::chrono::milliseconds idle_end;
  std::mutex mu;
  std::map<Lane, LaneJobs> lanes;
  std::list<Seat*> seats;
  std::vector<Seat*> idle;  // the last one to become idle is woken first
  std::uint64_t handed_out = 0;
  bool stopping = false;
};

namespace {

// A thread of the pool: it owns its seat, and with it a share of the pool's state.
void run_seat(std::shared_ptr<BlockingPool::State> state, BlockingPool::State::Seat* adopted) {
  std::unique_ptr<BlockingPool::State::Seat> seat(adopted);
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->stopping) break;
    if (seat->job) {
      BlockingPool::State::Seat& s = *seat;
      lock.unlock();
      s.job->work();
      lock.lock();
      s.job->deliver();  // nothing when shutdown has taken the delivery
      auto done = std::move(s.job);
      state->finish(s);
      lock.unlock();
      done.reset();  // outside the lock: the work may own anything
      lock.lock();
      if (state->stopping) break;
      state->idle.push_back(&s);
      state->hand_out(lock);
      if (s.job) continue;
    }
    bool woken =
        seat->wake.wait_for(lock, state->idle_end, [&] { return seat->job || state->stopping; });
    if (seat->job) continue;
    if (!woken || state->stopping) break;
  }
  std::erase(state->idle, seat.get());
  state->seats.remove(seat.get());
  // A job handed out just before shutdown has lost its delivery; its work never runs.
  auto unrun = std::move(seat->job);
  lock.unlock();
}

}  // namespace

void BlockingPool::State::finish(Seat& seat) {
  auto lane = seat.lane;
  --lane->second.running;
  if (lane->second.running == 0 && lane->second.queue.empty()) lanes.erase(lane);
}

// Hands queued jobs to idle threads, or to new ones, for as long as next_pick finds one.
void BlockingPool::State::hand_out(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  std::vector<LaneLoad> loads;
  std::vector<std::map<Lane, LaneJobs>::iterator> at;
  for (;;) {
    loads.clear();
    at.clear();
    for (auto it = lanes.begin(); it != lanes.end(); ++it) {
      loads.push_back({it->second.queue.size(), it->second.running, it->second.served});
      at.push_back(it);
    }
    auto pick = next_pick(loads, idle.size(), seats.size(), limits);
    if (!pick) return;
    auto lane = at[pick->lane];
    std::unique_ptr<Job> job = std::move(lane->second.queue.front());
    lane->second.queue.pop_front();
    ++lane->second.running;
    lane->second.served = ++handed_out;
    if (!pick->new_thread) {
      Seat* seat = idle.back();
      idle.pop_back();
      seat->job = std::move(job);
      seat->lane = lane;
      seat->wake.notify_one();
      continue;
    }
    auto seat = std::make_unique<Seat>();
    seat->job = std::move(job);
    seat->lane = lane;
    if (!start_thread(std::move(seat))) return;
  }
}

// Starts a thread for `seat`. When the system has none to give, the job goes back to the front
// of its lane, for a running thread to take later.
bool BlockingPool::State::start_thread(std::unique_ptr<Seat> seat) {
  seats.push_back(seat.get());
  try {
    // Never joined: shutdown does not wait for work, and the process may end during it.
    std::thread(run_seat, shared_from_this(), seat.get()).detach();
    (void)seat.release();  // the thread owns it now
    return true;
  } catch (const std::system_error&) {
    seats.pop_back();
    seat->lane->second.queue.push_front(std::move(seat->job));
    --seat->lane->second.running;
    return false;
  }
}

BlockingPool::BlockingPool(PoolLimits limits, std::chrono::milliseconds idle_end)
    : state_(std::make_shared<State>(PoolLimits{limits.threads == 0 ? 1 : limits.threads,
                                                limits.per_lane == 0 ? 1 : limits.per_lane},
                                     idle_end)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post_job(Lane lane, std::unique_ptr<Job> job) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) {
    lock.unlock();
    return;  // `job` is destroyed outside the lock: it may own arbitrary state.
  }
  auto it = state_->lanes.try_emplace(std::move(lane)).first;
  it->second.queue.push_back(std::move(job));
  state_->hand_out(lock);
  // With no thread at all to run it, the job would wait forever: the caller hears of it.
  if (state_->seats.empty() && !it->second.queue.empty()) {
    std::unique_ptr<Job> unrun = std::move(it->second.queue.back());
    it->second.queue.pop_back();
    if (it->second.queue.empty() && it->second.running == 0) state_->lanes.erase(it);
    lock.unlock();
    unrun.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

void BlockingPool::shutdown() {
  std::vector<std::unique_ptr<Job>> dropped;
  std::vector<std::shared_ptr<void>> deliveries;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& [lane, jobs] : state_->lanes) {
      for (auto& job : jobs.queue) dropped.push_back(std::move(job));
      jobs.queue.clear();
    }
    for (State::Seat* seat : state_->seats) {
      if (seat->job) deliveries.push_back(seat->job->take_delivery());
      seat->wake.notify_one();
    }
  }
  // Destroyed here, while whatever they refer to still exists.
  deliveries.clear();
  dropped.clear();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->seats.size();
}

}  // namespace vantor::proxy

namespace vantor::proxy {

void WaitStop::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool WaitStop::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace vantor::proxy

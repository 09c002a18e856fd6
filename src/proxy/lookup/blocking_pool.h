// A pool of threads of our own for blocking work (name lookups, reading the configuration), so
// that a slow job never holds an I/O worker. Its threads are shared out among lanes
// (lanes.h): a name that never answers holds some threads of its own lane and delays nobody
// else's. Thread-safe.
//
// A job is two parts: its work, which may block for as long as the system likes (the system's
// resolver cannot be cancelled), and which must own everything it touches; and its delivery,
// which hands the work's result on without blocking. Shutdown never waits for work: it
// destroys the deliveries of running jobs on the calling thread, and their threads finish the
// work later on their own, holding nothing but the work and the pool's own shared state.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "proxy/lookup/lanes.h"

namespace vantor::proxy {

class BlockingPool {
 public:
  // Threads are started when a job can run and none is idle (see next_pick), and end once
  // they have been idle for `idle_end`. Must outlive the io_context whose coroutines await it,
  // and must not be destroyed by one of its own jobs.
  explicit BlockingPool(PoolLimits limits = {},
                        std::chrono::milliseconds idle_end = std::chrono::seconds(2));
  explicit BlockingPool(std::size_t max_threads) : BlockingPool(PoolLimits{max_threads, 16}) {}
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` once on a pool thread, in `lane`, then `deliver(result)` on the same thread,
  // under the pool's lock. A job posted after shutdown, or still queued at shutdown, is
  // destroyed without running; so is the delivery of one running at shutdown. May throw
  // std::system_error when no thread at all can be started.
  template <class Work, class Deliver>
  void post(Lane lane, Work work, Deliver deliver) {
    post_job(std::move(lane),
             std::make_unique<JobOf<Work, Deliver>>(std::move(work), std::move(deliver)));
  }

  // Takes no more jobs and destroys the queued ones and the deliveries of the running ones,
  // on the calling thread. Does not wait for any thread.
  void shutdown();

  // The pool's threads at this moment, running or idle.
  std::size_t threads() const;

  struct State;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void work() = 0;
    virtual void deliver() = 0;
    // Something that owns the delivery, or nothing when it has run or gone already.
    virtual std::shared_ptr<void> take_delivery() = 0;
  };
  template <class Work, class Deliver>
  struct JobOf final : Job {
    using R = std::invoke_result_t<Work&>;
    JobOf(Work w, Deliver d)
        : work_fn(std::move(w)), delivery(std::make_shared<Deliver>(std::move(d))) {}
    void work() override { result.emplace(work_fn()); }
    void deliver() override {
      if (delivery && result) (*delivery)(std::move(*result));
      delivery.reset();
    }
    std::shared_ptr<void> take_delivery() override { return std::move(delivery); }
    Work work_fn;
    std::shared_ptr<Deliver> delivery;
    std::optional<R> result;
  };

  void post_job(Lane lane, std::unique_ptr<Job> job);

  std::shared_ptr<State> state_;
};

// Runs `fn` on `pool` in `lane` and resumes the awaiting coroutine on its own executor with
// the result. The executor keeps outstanding work while the job runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn, Lane lane) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [&pool, &lane](auto handler, F f) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.post(std::move(lane), std::move(f),
              [handler = std::move(handler), work = std::move(work)](R result) mutable {
                auto ex = work.get_executor();
                asio::post(ex,
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                             std::move(handler)(std::move(result));
                           });
              });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      initiate, asio::use_awaitable, std::move(fn));
}

// As above, in the default lane. Not a default argument: GCC 12 copies a coroutine's default
// argument of class type into its frame without its constructor.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  return run_blocking(pool, std::move(fn), Lane{});
}

class WaitStop;

// Runs `fn` on `pool` in `lane` and blocks the calling thread until it is done or `stop` is
// given. For threads that are not I/O workers (start-up, reloads). Fails without having run
// `fn` when no pool thread can be started (the system's error) or the pool drops the job
// (broken_promise); fails with operation_aborted when `stop` came first.
template <class F>
Result<std::invoke_result_t<F&>, std::error_code> wait_blocking(
    BlockingPool& pool, F fn, Lane lane = {}, const std::shared_ptr<WaitStop>& stop = nullptr);

// Ends the waits of wait_blocking() that name it: once stopped, each of them returns
// operation_aborted at once (a later one without posting its job). The jobs whose waits were
// ended finish on their own and write their results where nobody reads them. Thread-safe.
class WaitStop {
 public:
  void stop();
  bool stopped() const;

 private:
  template <class F>
  friend Result<std::invoke_result_t<F&>, std::error_code> wait_blocking(
      BlockingPool&, F, Lane, const std::shared_ptr<WaitStop>&);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

template <class F>
Result<std::invoke_result_t<F&>, std::error_code> wait_blocking(
    BlockingPool& pool, F fn, Lane lane, const std::shared_ptr<WaitStop>& stop) {
  using R = std::invoke_result_t<F&>;
  // Shared by the waiter and the delivery, so that either may go first.
  struct Slot {
    std::shared_ptr<WaitStop> waits;
    std::optional<R> value;
    bool dropped = false;
  };
  // Marks the slot dropped when the pool destroys the delivery without running it.
  struct Filler {
    std::shared_ptr<Slot> slot;
    explicit Filler(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Filler(Filler&&) = default;
    ~Filler() {
      if (!slot) return;
      std::lock_guard lock(slot->waits->mu_);
      if (!slot->value) slot->dropped = true;
      slot->waits->cv_.notify_all();
    }
    void operator()(R result) {
      std::lock_guard lock(slot->waits->mu_);
      slot->value.emplace(std::move(result));
    }
  };
  auto slot = std::make_shared<Slot>(Slot{stop ? stop : std::make_shared<WaitStop>(), {}, false});
  if (slot->waits->stopped()) return Err{make_error_code(asio::error::operation_aborted)};
  try {
    pool.post(std::move(lane), std::move(fn), Filler(slot));
  } catch (const std::system_error& e) {
    return Err{e.code()};
  }
  WaitStop& waits = *slot->waits;
  std::unique_lock lock(waits.mu_);
  waits.cv_.wait(lock, [&] { return slot->value || slot->dropped || waits.stopped_; });
  if (slot->value) return std::move(*slot->value);
  if (slot->dropped) return Err{make_error_code(std::future_errc::broken_promise)};
  return Err{make_error_code(asio::error::operation_aborted)};
}

}  // namespace vantor::proxy

// A pool of threads of our own for blocking work (name lookups), so that a slow job never
// holds an I/O worker and never queues behind one single lookup thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/result.h"

namespace vantor::proxy {

class BlockingPool {
 public:
  // Threads are started when a job arrives and none is idle, up to `max_threads`; they stay
  // until shutdown. Must outlive the io_context whose coroutines await it, and must not be
  // destroyed by one of its own jobs.
  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` once on a pool thread. A job posted after shutdown, or still queued when it
  // starts, is destroyed without running. May throw std::system_error when no thread at all
  // can be started.
  template <class F>
  void post(F job) {
    post_job(std::make_unique<JobOf<F>>(std::move(job)));
  }

  // Takes no more jobs, destroys the queued ones and waits for the running ones to end.
  void shutdown();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  void post_job(std::unique_ptr<Job> job);
  void work();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// The executor keeps outstanding work while the job runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [&pool](auto handler, F f) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.post([handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
      R result = f();
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      initiate, asio::use_awaitable, std::move(fn));
}

// Runs `fn` on `pool` and blocks the calling thread until it is done. For threads that are not
// I/O workers (the entry thread at start-up). Fails without having run `fn` when no pool thread
// can be started (the system's error) or the pool drops the job (broken_promise).
template <class F>
Result<std::invoke_result_t<F&>, std::error_code> wait_blocking(BlockingPool& pool, F fn) {
  try {
    std::promise<std::invoke_result_t<F&>> promise;
    auto done = promise.get_future();
    pool.post(
        [promise = std::move(promise), fn = std::move(fn)]() mutable { promise.set_value(fn()); });
    return done.get();
  } catch (const std::system_error& e) {
    return Err{e.code()};
  } catch (const std::future_error& e) {
    return Err{e.code()};
  }
}

}  // namespace vantor::proxy

#include "proxy/blocking_pool.h"

#include <system_error>

namespace vantor::proxy {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post_job(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed outside the lock: it may own arbitrary state.
  }
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Out of threads: the running ones take the job later, unless there are none.
    if (threads_.empty()) {
      queue_.pop_back();
      throw;
    }
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<Job>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace vantor::proxy

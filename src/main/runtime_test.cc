/*
 * Runs coroutines on a two-worker run time and has them report through promises the test owns, to
 * check that work leaves the calling thread and that destruction copes with suspended tasks.
 */
#include "main/runtime.h"

#include <chrono>
#include <future>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxy/spawn.h"

namespace vantor::main {
namespace {

constexpr auto kLimit = std::chrono::seconds(5);

asio::awaitable<void> report_thread(std::promise<std::thread::id>* out) {
  out->set_value(std::this_thread::get_id());
  co_return;
}

TEST(Runtime, RunsTasksOnItsWorkers) {
  auto rt = Runtime::make(2);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  std::promise<std::thread::id> ran_on;
  auto future = ran_on.get_future();
  proxy::spawn((*rt)->io().get_executor(), report_thread(&ran_on));
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// Waits for a blocking job that is still running when the run time stops.
asio::awaitable<void> await_slow_job(proxy::BlockingPool* pool, std::promise<void>* started) {
  // Signals before it sleeps, so the test can begin the shutdown during the remaining 100 ms.
  auto job = [started] {
    started->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 1;
  };
  co_await proxy::run_blocking(*pool, std::move(job));
}

// The expiry is the clock's maximum, so the task stays suspended until its io_context is
// destroyed.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, StopsWithTasksMidWay) {
  // Outlives the run time declared in the block, because a pool thread sets it.
  std::promise<void> started;
  {
    auto rt = Runtime::make(2);
    ASSERT_TRUE(rt.has_value()) << rt.error();
    Runtime& r = **rt;
    proxy::spawn(asio::make_strand(r.io()), wait_forever());
    proxy::spawn(asio::make_strand(r.io()), await_slow_job(&r.pool(), &started));
    // Without this wait, the destructor could start before the job does.
    ASSERT_EQ(started.get_future().wait_for(kLimit), std::future_status::ready);
  }  // the destructor stops the workers, waits for the job, and drops both tasks
  // Getting here is the check: a shutdown that hangs or crashes never does.
  SUCCEED();
}

}  // namespace
}  // namespace vantor::main

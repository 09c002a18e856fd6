/*
 * Runs the pool with real threads and checks where jobs run, where a coroutine resumes, and what
 * becomes of jobs that arrive after shutdown. Promises and futures fix the order of events between
 * threads, and the waits on the first job have time limits, so no sleeps are needed.
 */
#include "proxy/blocking_pool.h"

#include <chrono>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "proxy/spawn.h"

namespace vantor::proxy {
namespace {

struct Resumed {
  std::thread::id job_thread;
  bool on_strand = false;
};

asio::awaitable<void> await_job(BlockingPool* pool,
                                asio::strand<asio::io_context::executor_type> strand,
                                std::optional<Resumed>* out) {
  auto job = [] { return std::this_thread::get_id(); };
  Resumed r;
  r.job_thread = co_await run_blocking(*pool, std::move(job));
  r.on_strand = strand.running_in_this_thread();
  *out = r;
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheAwaitingStrand) {
  // Declared before the io_context so that it is destroyed after it, as the pool requires.
  BlockingPool pool(2);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::optional<Resumed> got;
  spawn(strand, await_job(&pool, strand, &got));
  // Returns as soon as the coroutine is done; the 5 s only bound a failure. The work guard in
  // run_blocking keeps it from returning while the job is still on the pool.
  io.run_for(std::chrono::seconds(5));
  pool.shutdown();
  ASSERT_TRUE(got.has_value());
  // The io_context runs on the test's own thread, so a different id shows that the job ran
  // elsewhere.
  EXPECT_NE(got->job_thread, std::this_thread::get_id());
  EXPECT_TRUE(got->on_strand);
}

TEST(BlockingPool, ABlockedJobDoesNotHoldBackTheNext) {
  constexpr auto kLimit = std::chrono::seconds(5);
  BlockingPool pool(4);
  std::promise<void> first_started, second_ran;
  std::promise<bool> first_saw_second;
  auto second_ran_future = second_ran.get_future();
  // The first job waits for the second: on a single thread it would give up after 5 s.
  pool.post([&] {
    first_started.set_value();
    first_saw_second.set_value(second_ran_future.wait_for(kLimit) == std::future_status::ready);
  });
  // Waits until the first job occupies its thread; the next post then finds none idle and starts a
  // second one.
  ASSERT_EQ(first_started.get_future().wait_for(kLimit), std::future_status::ready);
  auto got = wait_blocking(pool, [&] {
    second_ran.set_value();
    return 7;
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(first_saw_second.get_future().get());
}

TEST(BlockingPool, DropsJobsAfterShutdown) {
  BlockingPool pool(1);
  pool.shutdown();
  auto owned = std::make_shared<int>(0);
  bool ran = false;
  pool.post([owned, &ran] { ran = true; });
  // Can be read without a lock: shutdown has joined the threads, and post destroys the job before
  // it returns.
  EXPECT_FALSE(ran);
  EXPECT_EQ(owned.use_count(), 1);  // the dropped job released what it held
}

TEST(BlockingPool, WaitingForADroppedJobFailsInsteadOfThrowing) {
  BlockingPool pool(1);
  pool.shutdown();
  bool ran = false;
  // The dropped job owns the promise, so its destruction ends the wait with broken_promise.
  auto got = wait_blocking(pool, [&ran] {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), std::future_errc::broken_promise);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vantor::proxy

#include "proxy/lookup/blocking_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "proxy/spawn.h"

namespace vantor::proxy {
namespace {

constexpr auto kLimit = std::chrono::seconds(5);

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
  BlockingPool pool(2);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::optional<Resumed> got;
  spawn(strand, await_job(&pool, strand, &got));
  io.run_for(std::chrono::seconds(5));
  pool.shutdown();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->job_thread, std::this_thread::get_id());
  EXPECT_TRUE(got->on_strand);
}

// Jobs that block until released, or until kLimit has passed. Shared with the jobs, which may
// outlive the test's frame when the pool does not wait for them.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};

  void wait_started(int n) const {
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (started < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// A job that holds its gate: it may outlive the test that posted it.
auto gated(const std::shared_ptr<Gate>& gate) {
  return [gate] {
    ++gate->started;
    gate->opened.wait_for(kLimit);
    ++gate->finished;
    return 0;
  };
}

void nothing(int) {}

TEST(BlockingPool, ABlockedJobDoesNotHoldBackTheNext) {
  BlockingPool pool(4);
  auto gate = std::make_shared<Gate>();
  pool.post({}, gated(gate), nothing);
  gate->wait_started(1);
  auto got = wait_blocking(pool, [] { return 7; });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(gate->finished, 0);
  gate->open.set_value();
}

TEST(BlockingPool, ALaneAtItsBoundLeavesTheThreadsToOtherLanes) {
  BlockingPool pool(PoolLimits{8, 2});
  auto gate = std::make_shared<Gate>();
  const Lane dead{Lane::Kind::clients, "dead:80"};
  for (int i = 0; i < 6; ++i) pool.post(dead, gated(gate), nothing);
  gate->wait_started(2);
  // Other lanes, reloads' among them, run at once beside the blocked one.
  for (const Lane& lane : {Lane{Lane::Kind::clients, "quick:80"}, control_lane()}) {
    auto got = wait_blocking(
        pool, [] { return 1; }, lane);
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  EXPECT_EQ(gate->started, 2);  // the blocked lane's others still wait for its own threads
  gate->open.set_value();
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (gate->finished < 6 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(gate->finished, 6);
}

TEST(BlockingPool, ThreadsEndOnceIdle) {
  BlockingPool pool(PoolLimits{8, 8}, std::chrono::milliseconds(20));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 5; ++i) pool.post({}, gated(gate), nothing);
  gate->wait_started(5);
  EXPECT_EQ(pool.threads(), 5U);
  gate->open.set_value();
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.threads(), 0U);
  // And start again for the next job.
  auto got = wait_blocking(pool, [] { return 2; });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 2);
}

TEST(BlockingPool, ShutdownWaitsForNoJobAndDropsWhatIsQueued) {
  BlockingPool pool(PoolLimits{1, 1});
  auto gate = std::make_shared<Gate>();
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  pool.post({}, gated(gate), [delivered](int) { *delivered = true; });
  gate->wait_started(1);
  auto queued = std::make_shared<int>(0);
  pool.post(
      {}, [queued] { return 0; }, nothing);
  pool.shutdown();
  EXPECT_EQ(gate->finished, 0);      // still blocked, and not waited for
  EXPECT_EQ(queued.use_count(), 1);  // the queued job was destroyed without running
  gate->open.set_value();
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (gate->finished < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(*delivered);  // its delivery went with the shutdown
}

TEST(BlockingPool, DropsJobsAfterShutdown) {
  BlockingPool pool(1);
  pool.shutdown();
  auto owned = std::make_shared<int>(0);
  bool ran = false;
  pool.post(
      {}, [owned, &ran] { return ran = true; }, [](bool) {});
  EXPECT_FALSE(ran);
  EXPECT_EQ(owned.use_count(), 1);  // the dropped job released what it held
}

TEST(WaitBlocking, EndsWithTheJobItsDropOrAStop) {
  // A job posted after shutdown is dropped.
  {
    BlockingPool pool(1);
    pool.shutdown();
    bool ran = false;
    auto got = wait_blocking(pool, [&ran] { return ran = true; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::future_errc::broken_promise);
    EXPECT_FALSE(ran);
  }
  // A stop ends the wait for a job that blocks, from another thread or before the wait.
  BlockingPool pool(2);
  auto gate = std::make_shared<Gate>();
  auto stop = std::make_shared<WaitStop>();
  std::thread stopper([&] {
    gate->wait_started(1);
    stop->stop();
  });
  auto got = wait_blocking(pool, gated(gate), {}, stop);
  stopper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), asio::error::operation_aborted);
  EXPECT_EQ(gate->finished, 0);
  auto later = wait_blocking(
      pool, [] { return 1; }, {}, stop);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), asio::error::operation_aborted);
  gate->open.set_value();
}

}  // namespace
}  // namespace vantor::proxy

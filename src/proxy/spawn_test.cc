/*
 * Drives run_both on a local io_context, with tasks that append their names to a shared trace, so
 * that the order of the entries shows who ended when. Between them the tests cover two tasks that
 * succeed, one that throws, and an executor destroyed while a task still waits.
 */
#include "proxy/spawn.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vantor::proxy {
namespace {

asio::awaitable<void> after(std::chrono::milliseconds delay, std::vector<std::string>* trace,
                            std::string name) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  trace->push_back(std::move(name));
}

asio::awaitable<void> failing(std::vector<std::string>* trace) {
  trace->push_back("failing");
  throw std::runtime_error("broken");
  // Never reached, but it makes the function a coroutine: the throw then happens when the task
  // runs, not at the call in the test.
  co_return;
}

// Sets a flag when destroyed: shows that a coroutine frame holding it went away.
struct Witness {
  bool* destroyed;
  ~Witness() { *destroyed = true; }
};

TEST(RunBoth, ResumesOnlyAfterBothTasks) {
  asio::io_context io;
  std::vector<std::string> trace;
  // The lambda object dies with this statement while its coroutine still waits, so the trace comes
  // in as a parameter, which the frame keeps, and not as a capture.
  spawn(io.get_executor(), [](std::vector<std::string>* t) -> asio::awaitable<void> {
    auto slow = after(std::chrono::milliseconds(30), t, "slow");
    auto fast = after(std::chrono::milliseconds(0), t, "fast");
    // The 30 ms task goes first on purpose: run one after the other, the tasks would leave "slow"
    // before "fast".
    co_await run_both(std::move(slow), std::move(fast));
    t->push_back("after both");
  }(&trace));
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(trace, (std::vector<std::string>{"fast", "slow", "after both"}));
}

TEST(RunBoth, RethrowsAnEscapedExceptionOnceTheOtherTaskHasEnded) {
  asio::io_context io;
  std::vector<std::string> trace;
  spawn(io.get_executor(), [](std::vector<std::string>* t) -> asio::awaitable<void> {
    auto bad = failing(t);
    auto good = after(std::chrono::milliseconds(20), t, "good");
    try {
      co_await run_both(std::move(bad), std::move(good));
    } catch (const std::runtime_error& e) {
      t->push_back(e.what());
    }
  }(&trace));
  io.run_for(std::chrono::seconds(5));
  // "broken" comes last although the throw preceded the 20 ms wait: the exception is held back
  // until the other task has ended.
  EXPECT_EQ(trace, (std::vector<std::string>{"failing", "good", "broken"}));
}

TEST(RunBoth, TasksStillPendingAreDestroyedWithTheirExecutor) {
  // The flag and the trace are declared outside the block because destroying `io` destroys the
  // waiting frames, and the Witness in one of them still writes through its pointer.
  bool waiter_gone = false;
  std::vector<std::string> trace;
  {
    asio::io_context io;
    spawn(io.get_executor(), [](bool* gone, std::vector<std::string>* t) -> asio::awaitable<void> {
      Witness w{gone};
      auto never = after(std::chrono::hours(1), t, "never");
      auto soon = after(std::chrono::milliseconds(0), t, "soon");
      co_await run_both(std::move(never), std::move(soon));
      t->push_back("after both");
    }(&waiter_gone, &trace));
    io.run_for(std::chrono::milliseconds(50));
    // By now "soon" has ended and "never" has almost an hour to go, so the waiting frame must
    // still exist.
    EXPECT_FALSE(waiter_gone);
  }
  EXPECT_TRUE(waiter_gone);
  EXPECT_EQ(trace, std::vector<std::string>{"soon"});
}

}  // namespace
}  // namespace vantor::proxy

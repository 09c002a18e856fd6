#include "proxy/spawn.h"

#include <memory>
#include <stdexcept>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vantor::proxy {

void log_escaped_exception(std::exception_ptr e, const logging::Span& span) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::log(logging::Level::Error, "vantor::proxy", span, "Task ended by an exception: {}",
                 ex.what());
  } catch (...) {
    logging::log(logging::Level::Error, "vantor::proxy", span,
                 "Task ended by an exception of unknown type");
  }
}

namespace {

// The waiting coroutine's handler until both tasks have completed.
template <class Handler>
struct Join {
  explicit Join(Handler h) : handler(std::move(h)) {}
  Handler handler;
  int left = 2;
  std::exception_ptr first;
};

}  // namespace

asio::awaitable<void> run_both(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto start = [&](auto handler) {
    auto join = std::make_shared<Join<decltype(handler)>>(std::move(handler));
    // Both completions run on `ex`, one after the other, so the count needs no lock. Should
    // the executor be destroyed with a task still pending, the last copy of `join` goes with
    // it and takes the waiting coroutine along.
    auto done = [join](std::exception_ptr e) {
      if (e && !join->first) join->first = e;
      if (--join->left > 0) return;
      auto to = asio::get_associated_executor(join->handler);
      asio::post(to,
                 [h = std::move(join->handler), e = join->first]() mutable { std::move(h)(e); });
    };
    asio::co_spawn(ex, std::move(a), done);
    asio::co_spawn(ex, std::move(b), done);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      start, asio::use_awaitable);
}

}  // namespace vantor::proxy

// Starting independent coroutines. Unlike asio::detached, an exception that escapes the
// coroutine is logged rather than dropped. Safe from any thread.
#pragma once

#include <exception>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "logging/log.h"

namespace vantor::proxy {

// Logs at ERROR, inside `span`, that a task ended with exception `e`.
void log_escaped_exception(std::exception_ptr e, const logging::Span& span);

// Starts `task` on `ex` without waiting for it. Nobody can wait for it afterwards.
template <class Executor>
void spawn(const Executor& ex, asio::awaitable<void> task, logging::Span span = {}) {
  asio::co_spawn(ex, std::move(task), [span = std::move(span)](std::exception_ptr e) {
    if (e) log_escaped_exception(e, span);
  });
}

// Runs `a` and `b` side by side on the calling coroutine's executor, which must be a strand or
// run by one thread only, and completes when both have; rethrows the first exception that
// escaped either. Unlike Asio's parallel-group operators it connects no cancellation slots,
// which nothing here uses: a relay ends its other direction by closing the sockets.
asio::awaitable<void> run_both(asio::awaitable<void> a, asio::awaitable<void> b);

}  // namespace vantor::proxy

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

}  // namespace vantor::proxy

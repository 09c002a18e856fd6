// Turning a host:port text into socket addresses: numeric texts directly, anything else by
// the system resolver on the blocking pool. Nothing is cached. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "proxy/address.h"
#include "proxy/blocking_pool.h"

namespace vantor::proxy {

using Endpoints = std::vector<Endpoint>;

// The blocking lookup: splits `text` at its last colon ("invalid socket address" without one),
// reads the port ("invalid port value" unless decimal 0..65535, '+' allowed) and asks the
// system resolver for stream-socket addresses of the host, kept in the resolver's order.
// Blocks the calling thread; `ex` only serves to create the resolver.
Result<Endpoints, std::error_code> lookup(const asio::any_io_executor& ex, std::string_view text);

// A numeric socket address gives itself; otherwise `lookup` runs on `pool` while the calling
// coroutine waits.
asio::awaitable<Result<Endpoints, std::error_code>> resolve(std::string text, BlockingPool& pool);

// As `resolve`, for a thread that may block (not an I/O worker).
Result<Endpoints, std::error_code> resolve_blocking(std::string text, asio::any_io_executor ex,
                                                    BlockingPool& pool);

}  // namespace vantor::proxy

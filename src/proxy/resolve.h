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
using Lookup = Result<Endpoints, std::error_code>;

// The blocking lookup: splits `text` at its last colon ("invalid socket address" without one),
// reads the port ("invalid port value" unless decimal 0..65535, '+' allowed) and asks the
// system resolver for stream-socket addresses of the host (without its square brackets, when
// it has them), kept in the resolver's order.
// Blocks the calling thread; `ex` only serves to create the resolver.
Lookup lookup(const asio::any_io_executor& ex, std::string_view text);

// A numeric socket address gives itself; otherwise `lookup` runs on `pool` while the calling
// coroutine waits.
asio::awaitable<Lookup> resolve(std::string text, BlockingPool& pool);

// As `resolve`, for a thread that may block (not an I/O worker). The outer error says that the
// lookup could not run at all (see wait_blocking); the lookup's own outcome is the value.
Result<Lookup, std::error_code> resolve_blocking(std::string text, asio::any_io_executor ex,
                                                 BlockingPool& pool);

}  // namespace vantor::proxy

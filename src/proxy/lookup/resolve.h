// Turning a host:port text into socket addresses: numeric texts directly, anything else by
// the system resolver on the blocking pool. Nothing is cached. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "proxy/address.h"
#include "proxy/lookup/blocking_pool.h"

namespace vantor::proxy {

using Endpoints = std::vector<Endpoint>;
using Lookup = Result<Endpoints, std::error_code>;

// The blocking lookup: splits `text` at its last colon ("invalid socket address" without one),
// reads the port ("invalid port value" unless decimal 0..65535, '+' allowed) and asks the
// system resolver for stream-socket addresses of the host (without its square brackets, when
// it has them), kept in the resolver's order. Blocks the calling thread, for as long as the
// system's resolver likes, and touches nothing that any other part of the program may free.
Lookup lookup(std::string_view text);

// A numeric socket address gives itself; otherwise `lookup` runs on `pool`, in the lane of
// clients of this very text, while the calling coroutine waits.
asio::awaitable<Lookup> resolve(std::string text, BlockingPool& pool);

// As `resolve`, for a thread that may block (not an I/O worker), in the lane of start-up and
// reloads. The outer error says that the lookup could not run at all, or that `stop` ended the
// wait (see wait_blocking); the lookup's own outcome is the value.
Result<Lookup, std::error_code> resolve_blocking(std::string text, BlockingPool& pool,
                                                 const std::shared_ptr<WaitStop>& stop = nullptr);

}  // namespace vantor::proxy

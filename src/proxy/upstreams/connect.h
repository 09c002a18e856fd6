// A client's way to one of its entry's upstreams: the group's choice, then the next by the same
// rule when one refuses, cannot be reached or does not answer within the entry's connect time
// limit, each at most once. Coroutines on the connection's executor; the group they learn into
// is shared with every other connection of the entry.
#pragma once

#include <asio/awaitable.hpp>
#include <system_error>

#include "base/result.h"
#include "logging/log.h"
#include "proxy/accept_pause.h"
#include "proxy/address.h"
#include "proxy/engine/engine.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/lookup/resolve.h"
#include "proxy/socket.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy {

// At debug level, for an entry with several upstreams, which one the client at `peer` went to.
void log_chosen(const Failover& way, const Endpoint& peer, const logging::Span& span);

// Whether `deadline` is set and has come.
bool passed(const Deadline& deadline);

// Tries `endpoints` in order and returns the first connected socket (on the calling
// coroutine's executor), or the last error; "could not resolve to any address" when empty.
// Past `deadline`, the address being tried fails with "connect timed out" and no other is.
// With `pause`, an address whose socket cannot be made or connected for want of resources is
// tried again after the waits of UpstreamWaits, for as long as they last.
asio::awaitable<Result<Socket, std::error_code>> connect_any(Endpoints endpoints,
                                                             Deadline deadline = std::nullopt,
                                                             AcceptPause* pause = nullptr);

// Connects `s` (open, on the calling coroutine's executor) to `to`; "connect timed out" when
// `deadline` comes first, and then `s` is closed. No timer is made for a deadline that has no
// time left.
asio::awaitable<std::error_code> connect_within(Socket& s, const Endpoint& to,
                                                std::chrono::steady_clock::time_point deadline);

// Resolves and connects the upstreams `way` gives in turn, through the run time, telling it how
// each went; the first connected socket, or the last error. `peer` and `span` are the client's,
// for the line that says where it went. With `pause`, a socket that cannot be made for want of
// resources is waited for as connect_any() does, and such a failure is not the upstream's.
asio::awaitable<Result<Socket, std::error_code>> connect_upstream(Failover& way, BlockingPool& pool,
                                                                  Endpoint peer,
                                                                  logging::Span span,
                                                                  AcceptPause* pause = nullptr);

// The same, each connect made by `engine`, which must belong to the calling coroutine's
// io_context.
asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect_upstream(
    RelayEngine& engine, Failover& way, BlockingPool& pool, Endpoint peer, logging::Span span,
    AcceptPause* pause = nullptr);

}  // namespace vantor::proxy

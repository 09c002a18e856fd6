// The relay of one accepted connection: connect upstream, copy both ways with half-close
// passed on, log the outcome. Each connection's coroutines run on an executor that one thread
// runs at a time (a worker's own, or a strand), so its two directions share the sockets
// without locks.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"
#include "logging/log.h"
#include "proxy/accept_pause.h"
#include "proxy/address.h"
#include "proxy/limits/copy_limits.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/lookup/resolve.h"
#include "proxy/meter.h"
#include "proxy/relay/proxy_header.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy {

// Bytes one direction holds at a time in the program's memory.
inline constexpr std::size_t kRelayChunk = 8192;
// Bytes a kernel pipe of a bulk direction holds at a time. They never enter the program, and a
// bulk transfer costs per splice rather than per byte: a larger step is fewer splices.
inline constexpr std::size_t kPipeChunk = 65536;

// Debian's Asio is 1.22, where as_tuple lives in asio::experimental. Every await on a Socket
// yields its error code as a value.
using Socket =
    asio::experimental::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<asio::ip::tcp::socket>;

// What a forwarder shares, read-only, with all its connections.
struct Route {
  Endpoint listen;          // the configured listen address (not the bound one)
  std::string listen_text;  // `listen` in the text form of log lines
  std::string connect;      // the upstream text as written in the configuration
  // The PROXY protocol header the upstream receives before any byte of the client.
  HeaderVersion header = HeaderVersion::none;
  // The entry's upstreams and what is known of them; never null. For one upstream, its
  // address is `connect`.
  std::shared_ptr<UpstreamGroup> upstreams;
  // The pause of the listening socket, which a client that cannot get its upstream socket for
  // want of descriptors starts and waits in (accept_pause.h).
  std::shared_ptr<AcceptPause> pause = std::make_shared<AcceptPause>();
  RouteMeters meters{};  // what its connections count
  // What the copy allows, and the time-outs as written, for the line that says why one ended.
  CopyLimits limits{};
  std::string idle_text{};
  std::string half_close_text{};
};

// The moment a connect gives up; none: when the system does.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Byte counts of a finished copy, as written to each destination.
struct Counts {
  std::uint64_t client_to_server = 0;
  std::uint64_t server_to_client = 0;
  // A time-out that ended the copy, both sides closed in order and the counts as they stood.
  Expiry expired = Expiry::none;
};

// Switches Nagle's algorithm off on `s`; the error when that fails.
std::error_code set_no_delay(Socket& s);

// Tries `endpoints` in order and returns the first connected socket (on the calling
// coroutine's executor), or the last error; "could not resolve to any address" when empty.
// Past `deadline`, the address being tried fails with "connect timed out" and no other is.
// With `pause`, an address whose socket cannot be made or connected for want of resources is
// tried again after the waits of UpstreamWaits, for as long as they last.
asio::awaitable<Result<Socket, std::error_code>> connect_any(Endpoints endpoints,
                                                             Deadline deadline = std::nullopt,
                                                             AcceptPause* pause = nullptr);

// Waits on the calling coroutine's executor as `waits` says after a shortage of resources:
// true once the wait is over, false at once when the client has waited long enough.
asio::awaitable<bool> wait_for_resources(UpstreamWaits& waits);

// How copy_both() moves bytes. `best`: on the thread's relay engine where the system has one
// (relay_engine.h), with short exchanges through one buffer per thread and bulk transfers
// through a kernel pipe per direction; elsewhere as `buffers`. `no_pipes`: like `best` without
// the pipes. `buffers`: the portable path (portable_copy.h), which borrows a buffer only while
// a write waits for its destination.
enum class CopyPath { best, no_pipes, buffers };

// Copies `downstream` to `upstream` and back until both have ended their streams or one side
// fails. Each end of stream is passed on as a half-close. On the first error both sockets are
// closed with a reset, so that neither peer takes a failed stream for a whole one, after what
// was already read from the failing side has gone on as far as the other side takes it at
// once; that error is the result. Either path holds at most kRelayChunk bytes per
// direction in the program's memory (and at most kPipeChunk in a direction's kernel pipe), and
// writes all it has read before it reads again. `limits`: keep-alive on both sockets, and
// time-outs that end the copy as a failure would, but with both sockets closed in order and
// the counts as they stood, `expired` saying which. Bytes are added to `meter`, when given, as
// they are written.
asio::awaitable<Result<Counts, std::error_code>> copy_both(Socket& downstream, Socket& upstream,
                                                           CopyPath path = CopyPath::best,
                                                           CopyLimits limits = {},
                                                           EntryMeter* meter = nullptr);

// The task of one accepted connection. Runs inside `span` (the connection's "handler" span)
// on the executor of `downstream`, which must be a strand or run by one thread only. `pool`
// runs name lookups and must outlive the task's executor. Errors are logged, never returned.
// `local`, when given, is the address the client connected to, which the route's PROXY header
// then tells in place of the downstream socket's own (a balancer's header told both).
asio::awaitable<void> relay_connection(Socket downstream, Endpoint peer,
                                       std::shared_ptr<const Route> route, BlockingPool* pool,
                                       logging::Span span, std::optional<Endpoint> local = {});

class EngineSocket;

// The task of a connection that the relay engine of the calling coroutine's io_context
// accepted, for a route without a PROXY header, as relay_connection() does for one that the
// run time accepted. The upstream is connected and copied on the engine as one operation.
asio::awaitable<void> relay_accepted(EngineSocket downstream, Endpoint peer,
                                     std::shared_ptr<const Route> route, BlockingPool* pool,
                                     logging::Span span);

}  // namespace vantor::proxy

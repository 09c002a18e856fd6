// The relay engine: one per io_context, on systems with an edge-triggered poller (Linux). It
// copies the two streams of every connection of its thread without a coroutine step, an Asio
// operation or a buffer per read or write: each socket is watched once for both directions,
// bytes go through one scratch buffer per thread or a kernel pipe, and a connection holds a
// buffer only while the destination has not taken what was read. A direction that keeps
// finding data yields to the thread's other connections after a fixed number of steps. The
// engine also makes upstream connections and accepts from listening sockets that several
// engines watch at once, so that a connection starts, and stays, on the thread that took it.
//
// The engine is run by its io_context's thread only; the io_context must be run by one thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "base/result.h"
#include "platform/sockets.h"
#include "proxy/accept_pause.h"
#include "proxy/address.h"
#include "proxy/limits/connection_gate.h"
#include "proxy/limits/copy_limits.h"
#include "proxy/lookup/resolve.h"
#include "proxy/meter.h"
#include "proxy/socket.h"

namespace vantor::proxy {

class RelayEngine;

// A connection in an engine's hands, either side of a copy: a client's that it accepted, or an
// upstream's that it connected. Closed on destruction unless a copy took it. Used on its
// engine's thread only.
// `urgent_inline`: the socket already keeps urgent data in line (it was made so, or accepted
// from a listening socket that does), and the copy need not ask again.
class EngineSocket {
 public:
  EngineSocket() = default;
  EngineSocket(platform::NativeSocket s, bool watched, bool urgent_inline = false)
      : socket_(s), watched_(watched), urgent_inline_(urgent_inline), open_(true) {}
  EngineSocket(EngineSocket&& other) noexcept;
  EngineSocket& operator=(EngineSocket&& other) noexcept;
  ~EngineSocket();

  // Switches Nagle's algorithm off; the error when that fails.
  std::error_code set_no_delay();
  // Whether Nagle's algorithm is off; false when that cannot be read.
  bool no_delay_is_on() const;
  // The handle, which the caller owns from now on. Only for a socket no engine watches.
  platform::NativeSocket release();

 private:
  friend class RelayEngine;
  platform::NativeSocket socket_ = 0;
  bool watched_ = false;  // registered with the engine's poller (for its connect)
  bool urgent_inline_ = false;
  bool open_ = false;
};

// A listening socket that engines accept from, non-blocking, keeping urgent data in line (which
// accepted sockets inherit). Closed when the forwarder and every engine have let go of it.
// The pause after an accept that failed (see accept_pause.h) belongs to the socket, not to
// each engine: while it lasts every engine leaves the socket alone, so that a shortage is met,
// and logged, once a pause, however many engines watch. Engines on several threads share it.
class EngineListener {
 public:
  explicit EngineListener(platform::NativeSocket s,
                          std::shared_ptr<AcceptPause> pause = std::make_shared<AcceptPause>())
      : socket_(s), pause_(std::move(pause)) {}
  EngineListener(const EngineListener&) = delete;
  EngineListener& operator=(const EngineListener&) = delete;
  ~EngineListener() { platform::close_socket(socket_); }
  platform::NativeSocket socket() const { return socket_; }
  AcceptPause& pause() const { return *pause_; }

 private:
  platform::NativeSocket socket_;
  std::shared_ptr<AcceptPause> pause_;
};

// What a forwarder does with the connections an engine accepts for it. Called on the engine's
// thread; neither call may let an exception out.
class AcceptSink {
 public:
  virtual ~AcceptSink() = default;
  // A new connection from `peer`, non-blocking; the sink owns it now.
  virtual void accepted(EngineSocket connection, const Endpoint& peer) noexcept = 0;
  // An accept failed (not for a client that left before it, which is no failure); the engine
  // then pauses before it accepts from that listening socket again.
  virtual void failed(const std::error_code& ec) noexcept = 0;
  // The connection limit of the forwarder's entry, read once as the engine starts listening:
  // a connection is accepted only with a place in it (handed to accepted() with it), and while
  // it has none the engine stops watching the listening socket until it is woken.
  virtual ConnectionGate* gate() const noexcept { return nullptr; }
};

// The engine of the io_context that runs `ex`; nothing where the system has no poller, `ex`
// is no io_context's executor, or the engine's poller cannot be made (out of descriptors).
RelayEngine* relay_engine(const asio::any_io_executor& ex);

// Connects to `endpoint` on `engine`, which must belong to the calling coroutine's io_context:
// the socket is made and watched by the engine itself. The error is the system's, or "connect
// timed out" when a `limit` above zero has passed first.
asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect(
    RelayEngine& engine, const Endpoint& endpoint, std::chrono::nanoseconds limit = {});

// Tries `endpoints` in order on `engine`, as connect_any() does through the run time: the first
// connected socket, or the last error ("could not resolve to any address" when empty). With
// `pause`, an address whose socket cannot be made for want of resources is tried again after
// the waits of UpstreamWaits, for as long as they last. Past `deadline`, the address being
// tried fails with "connect timed out" and no other is.
asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect_any(
    RelayEngine& engine, Endpoints endpoints, AcceptPause* pause = nullptr,
    Deadline deadline = std::nullopt);

// Starts accepting on `listener` in `engine`, which must be called on its own thread, handing
// every connection to `sink`, until stop_engine_listening() or the engine's end. Several
// engines may watch one listener: each connection goes to one of them. The error when the
// engine cannot watch it.
Result<void, std::error_code> engine_listen(RelayEngine& engine,
                                            std::shared_ptr<const EngineListener> listener,
                                            std::shared_ptr<AcceptSink> sink);

// Stops `engine`, on its own thread, accepting on `listener`; connections already handed over
// go on. The clients already queued on the socket have done their handshake and count as
// connected: the engine first takes them and hands them to the sink like any other, waiting in
// the socket's pauses while it is short of descriptors (at most kLongestQueueWait), and then
// lets go of the listener and calls `stopped` (when given) on its thread. At once when it was
// not accepting there; never when the engine ends first.
void stop_engine_listening(RelayEngine& engine, const EngineListener& listener,
                           std::function<void()> stopped = {});

// Told, on the engine's thread, how the upstream connect of engine_relay() goes.
class ConnectWatch {
 public:
  virtual ~ConnectWatch() = default;
  // The client's connection is in the engine's hands and the first connect starts now.
  virtual void connecting() noexcept {}
  // The upstream is connected; `no_delay` is how switching Nagle's algorithm off on it went.
  virtual void connected(const std::error_code& no_delay) noexcept = 0;
  // Every target has failed, the last with `ec`: true, with `targets` replaced, to try those
  // on the same connection; false to end it with `ec`. By default it ends.
  virtual bool retarget(const std::error_code& ec, Endpoints& targets) noexcept {
    (void)ec;
    (void)targets;
    return false;
  }
  // An upstream socket could not be made or watched for want of descriptors, buffers or
  // memory: how long to wait before the same address is tried again, or nothing to go on to
  // the next address (and fail with that error when it was the last).
  virtual std::optional<std::chrono::nanoseconds> short_of_resources() noexcept {
    return std::nullopt;
  }
};

// Connects to the first of `upstream` that answers, as engine_connect_any() does (waiting
// where `watch` says so when an upstream socket cannot be made), and copies
// between it and `downstream` as copy_both() does, as one operation of `engine`: the client's
// first bytes go upstream in the same turn as the connect ends. `watch` (which must outlive the
// operation) hears of the connection first, and may give other targets when all have failed;
// when it has not heard of one, the error is the connect's.
// The copies below add their bytes to `meter`, when given, as they write them.
asio::awaitable<Result<CopyCounts, std::error_code>> engine_relay(
    RelayEngine& engine, EngineSocket downstream, Endpoints upstream, ConnectWatch& watch,
    CopyLimits limits = {}, EntryMeter* meter = nullptr);

// Each copy takes `limits` as copy_both() does: keep-alive on both sockets, and time-outs kept
// by a sweep of the engine's links (quiet_watch.h).
//
// Copies like copy_both(), between sockets that `engine` accepted and connected.
asio::awaitable<Result<CopyCounts, std::error_code>> engine_copy(RelayEngine& engine,
                                                                 EngineSocket downstream,
                                                                 EngineSocket upstream,
                                                                 CopyLimits limits = {},
                                                                 EntryMeter* meter = nullptr);

// Copies like copy_both(), with an upstream that `engine` connected.
asio::awaitable<Result<CopyCounts, std::error_code>> engine_copy(RelayEngine& engine,
                                                                 Socket& downstream,
                                                                 EngineSocket upstream,
                                                                 CopyLimits limits = {},
                                                                 EntryMeter* meter = nullptr);

// Copies like copy_both() on `engine`, which must belong to the calling coroutine's
// io_context. The engine takes both sockets' handles over from Asio, leaving the Socket
// objects closed, and closes the handles itself when the copy ends: upstream, then
// downstream. `pipes`: bulk transfers may move through a kernel pipe per direction.
asio::awaitable<Result<CopyCounts, std::error_code>> engine_copy(RelayEngine& engine,
                                                                 Socket& downstream,
                                                                 Socket& upstream, bool pipes,
                                                                 CopyLimits limits = {},
                                                                 EntryMeter* meter = nullptr);

// Makes the next `n` allocations of every engine (a connection's record, a connect's, a parked
// buffer) fail as when memory has run out. For tests.
void fail_engine_allocations_for_testing(int n);

// Makes the next `n` accepts of every engine fail with the system error `code` (errno, or the
// WSA code), taking no connection. For tests.
void fail_engine_accepts_for_testing(int n, int code);

}  // namespace vantor::proxy

// The relay engine: one per io_context, on systems with an edge-triggered poller (Linux). It
// copies the two streams of every connection of its thread without a coroutine step, an Asio
// operation or a buffer per read or write: each socket is watched once for both directions,
// bytes go through one scratch buffer per thread or a kernel pipe, and a connection holds a
// buffer only while the destination has not taken what was read. A direction that keeps
// finding data yields to the thread's other connections after a fixed number of steps.
//
// The engine is run by its io_context's thread only; the io_context must be run by one thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <system_error>

#include "base/result.h"
#include "platform/platform.h"
#include "proxy/address.h"
#include "proxy/relay.h"

namespace vantor::proxy {

class RelayEngine;

// An upstream connection that an engine made: closed on destruction unless a copy took it.
// Used on its engine's thread only.
class EngineSocket {
 public:
  EngineSocket() = default;
  EngineSocket(platform::NativeSocket s, bool watched)
      : socket_(s), watched_(watched), open_(true) {}
  EngineSocket(EngineSocket&& other) noexcept;
  EngineSocket& operator=(EngineSocket&& other) noexcept;
  ~EngineSocket();

  // Switches Nagle's algorithm off; the error when that fails.
  std::error_code set_no_delay();

 private:
  friend class RelayEngine;
  platform::NativeSocket socket_ = 0;
  bool watched_ = false;  // registered with the engine's poller (for its connect)
  bool open_ = false;
};

// The engine of the io_context that runs `ex`; nothing where the system has no poller, `ex`
// is no io_context's executor, or the engine's poller cannot be made (out of descriptors).
RelayEngine* relay_engine(const asio::any_io_executor& ex);

// Connects to `endpoint` on `engine`, which must belong to the calling coroutine's io_context:
// the socket is made and watched by the engine itself. The error is the system's.
asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect(RelayEngine& engine,
                                                                      const Endpoint& endpoint);

// Tries `endpoints` in order on `engine`, as connect_any() does through the run time: the first
// connected socket, or the last error ("could not resolve to any address" when empty).
asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect_any(RelayEngine& engine,
                                                                          Endpoints endpoints);

// Copies like copy_both(), with an upstream that `engine` connected.
asio::awaitable<Result<Counts, std::error_code>> engine_copy(RelayEngine& engine,
                                                             Socket& downstream,
                                                             EngineSocket upstream);

// Copies like copy_both() on `engine`, which must belong to the calling coroutine's
// io_context. The engine takes both sockets' handles over from Asio, leaving the Socket
// objects closed, and closes the handles itself when the copy ends: upstream, then
// downstream. `pipes`: bulk transfers may move through a kernel pipe per direction.
asio::awaitable<Result<Counts, std::error_code>> engine_copy(RelayEngine& engine,
                                                             Socket& downstream, Socket& upstream,
                                                             bool pipes);

// Makes the next `n` allocations of every engine (a connection's record, a connect's, a parked
// buffer) fail as when memory has run out. For tests.
void fail_engine_allocations_for_testing(int n);

}  // namespace vantor::proxy

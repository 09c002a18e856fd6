// The engine's operations as coroutines await them: each hands the engine a completion that
// resumes the waiting coroutine, on its own executor, with the operation's outcome.
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "proxy/engine/engine.h"
#include "proxy/engine/parts.h"

namespace vantor::proxy {

using namespace engine;

namespace {

// The completion that resumes a coroutine with `handler`.
template <class R, class Handler>
std::unique_ptr<Completion<R>> completion_of(Handler handler, EntryMeter* meter) {
  auto c = std::make_unique<CompletionOf<R, Handler>>(std::move(handler));
  // Taken here, on the engine's thread, whose tallies the copy's writes then add to.
  if (meter) c->tallies = meter->tallies.mine();
  return c;
}

// The operation that `start` hands to the engine with the completion it is given, to be
// awaited; a copy's bytes are added to `meter`, when given. No coroutine of its own: the
// caller's frame holds what `start` refers to while it awaits.
template <class R, class Start>
asio::awaitable<R> initiate(Start start, EntryMeter* meter = nullptr) {
  auto with_completion = [start = std::move(start), meter](auto handler) mutable {
    start(completion_of<R>(std::move(handler), meter));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(with_completion),
                                                                       asio::use_awaitable);
}

}  // namespace

// Each initiation is named before it is awaited: GCC 12 may destroy a temporary argument of a
// coroutine call inside co_await twice.
asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect(
    RelayEngine& engine, const Endpoint& endpoint, std::chrono::nanoseconds limit) {
  auto connecting = initiate<ConnectOutcome>(
      [&](auto done) { engine.connect(endpoint, std::move(done), limit); });
  co_return co_await std::move(connecting);
}

asio::awaitable<Result<CopyCounts, std::error_code>> engine_relay(
    RelayEngine& engine, EngineSocket downstream, Endpoints upstream, ConnectWatch& watch,
    CopyLimits limits, EntryMeter* meter) {
  auto relaying = initiate<CopyOutcome>(
      [&](auto done) {
        engine.relay(std::move(downstream), std::move(upstream), watch, limits, std::move(done));
      },
      meter);
  co_return co_await std::move(relaying);
}

asio::awaitable<Result<CopyCounts, std::error_code>> engine_copy(RelayEngine& engine,
                                                                 EngineSocket downstream,
                                                                 EngineSocket upstream,
                                                                 CopyLimits limits,
                                                                 EntryMeter* meter) {
  auto copying = initiate<CopyOutcome>(
      [&](auto done) {
        engine.copy(std::move(downstream), std::move(upstream), true, limits, std::move(done));
      },
      meter);
  co_return co_await std::move(copying);
}

asio::awaitable<Result<CopyCounts, std::error_code>> engine_copy(RelayEngine& engine,
                                                                 Socket& downstream,
                                                                 EngineSocket upstream,
                                                                 CopyLimits limits,
                                                                 EntryMeter* meter) {
  auto copying = initiate<CopyOutcome>(
      [&](auto done) {
        engine.copy(downstream, std::move(upstream), true, limits, std::move(done));
      },
      meter);
  co_return co_await std::move(copying);
}

asio::awaitable<Result<CopyCounts, std::error_code>> engine_copy(RelayEngine& engine,
                                                                 Socket& downstream,
                                                                 Socket& upstream, bool pipes,
                                                                 CopyLimits limits,
                                                                 EntryMeter* meter) {
  auto copying = initiate<CopyOutcome>(
      [&](auto done) { engine.copy(downstream, upstream, pipes, limits, std::move(done)); }, meter);
  co_return co_await std::move(copying);
}

}  // namespace vantor::proxy

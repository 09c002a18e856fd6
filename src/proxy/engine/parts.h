// The relay engine's own parts, shared by the files that make it up: the engine's loop
// (loop.cc), its links (links.cc), its connects (connects.cc, deadlines.cc), its accepts
// (accepts.cc), its time-outs (sweep.cc) and the awaitable operations that start each
// (operations.cc). Everything here runs on the engine's thread only.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/poller.h"
#include "platform/sockets.h"
#include "platform/splicer.h"
#include "proxy/engine/engine.h"
#include "proxy/limits/quiet_watch.h"
#include "proxy/lookup/resolve.h"

namespace vantor::proxy::engine {

// Steps (one read and its writes) a direction takes in one turn before the thread's other
// connections have theirs: 16 chunks, 128 KiB.
inline constexpr int kBudget = 16;

// Connections one listening socket hands over in one turn before the engine's links go on.
inline constexpr int kAcceptBudget = 32;

// Spare buffers an engine keeps for reuse after a burst of slow destinations; beyond that
// they are freed.
inline constexpr std::size_t kSpareBuffers = 64;

// Sides of a connection; kNoSide for a failure that is no socket's (out of memory, a connect
// that found no upstream).
inline constexpr std::size_t kDown = 0;
inline constexpr std::size_t kUp = 1;
inline constexpr std::size_t kNoSide = 2;

// The coroutine waiting for a copy or a connect, whatever its handler's type.
template <class R>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(R outcome) = 0;
  // A copy's bytes are added here, on the engine's thread, as they are written.
  EntryTallies* tallies = nullptr;
};

template <class R, class Handler>
class CompletionOf final : public Completion<R> {
 public:
  explicit CompletionOf(Handler h) : handler_(std::move(h)) {}
  // Posted, never called here: the coroutine may start another copy on this engine at once.
  void complete(R outcome) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), outcome = std::move(outcome)]() mutable {
      std::move(h)(std::move(outcome));
    });
  }

 private:
  Handler handler_;
};

using CopyOutcome = Result<CopyCounts, std::error_code>;
using ConnectOutcome = Result<EngineSocket, std::error_code>;

// Hands `outcome` to the waiting coroutine. Should even that fail for want of memory, the
// coroutine goes unresumed, as at shutdown, rather than the engine's thread with it.
template <class R>
void deliver(std::unique_ptr<Completion<R>> c, R outcome) noexcept {
  try {
    c->complete(std::move(outcome));
  } catch (...) {
  }
}

// Allocations the engine is told to fail, for tests of what running out of memory does.
extern std::atomic<int> failing_allocations;

// A new T, or std::bad_alloc as the system's allocator throws it.
template <class T>
std::unique_ptr<T> allocate() {
  int n = failing_allocations.load(std::memory_order_relaxed);
  while (n > 0) {
    if (failing_allocations.compare_exchange_weak(n, n - 1)) throw std::bad_alloc();
  }
  return std::make_unique<T>();
}

// Lists the engine keeps grow when a connection starts, never in a turn, so that a turn
// allocates nothing: room for `n` links, at least doubling.
template <class T>
void make_room(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) v.reserve(std::max(n, 2 * v.capacity()));
}

// A buffer of one read, borrowed while a destination has no room for it.
using Chunk = std::array<char, kRelayChunk>;

// One direction of a connection.
struct Flow {
  Flow(std::size_t from_side, std::size_t to_side) : from(from_side), to(to_side) {}
  std::size_t from;
  std::size_t to;
  std::uint64_t moved = 0;
  std::size_t held = 0;     // bytes read and not yet written
  Chunk* parked = nullptr;  // a borrowed buffer holding them while the destination is full
  std::size_t offset = 0;   // where they start in `parked` or in the scratch buffer
  std::optional<platform::Splicer> pipe;
  bool read_done = false;
  bool done = false;
};

// A link's upstreams while it connects: the next of `targets` is tried when one fails, and
// `watch` hears when one answers. `retry` is set once an upstream socket could not be made for
// want of resources, and then waits before the same target is tried again.
struct LinkUpstreams {
  Endpoints targets;
  std::size_t next = 0;
  std::error_code error;
  ConnectWatch* watch = nullptr;
  std::optional<std::chrono::seconds> keepalive;  // for the upstream, once connected
  std::optional<asio::steady_timer> retry;
};

// One relayed connection.
struct Link {
  std::array<platform::NativeSocket, 2> socket{};
  // What the last events and calls said about each side. Readable is learnt from events;
  // writable is assumed until a write finds the socket full.
  std::array<bool, 2> readable{false, false};
  std::array<bool, 2> writable{true, true};
  std::array<bool, 2> peer_closed{false, false};
  // Urgent data may wait unread: a read that stops short may have stopped at its mark.
  std::array<bool, 2> urgent{false, false};
  // An error is pending (a reset, say): the next read or write of the socket reports it.
  std::array<bool, 2> failing{false, false};
  std::array<Flow, 2> flow{Flow(kDown, kUp), Flow(kUp, kDown)};
  bool pipes = false;
  // While its upstream is being connected; no byte moves until then. Apart from the link, so
  // that a connection holds it only for as long as the connect takes.
  std::unique_ptr<LinkUpstreams> connecting;
  // Only for a link with time-outs, which the engine's sweep checks.
  std::unique_ptr<QuietWatch> quiet;
  Expiry expired = Expiry::none;
  bool has_up = true;     // an upstream socket is open
  bool queued = false;    // in the engine's list of links that used up their budget
  bool finished = false;  // closed and completed; freed at the end of the turn
  std::error_code failure;
  std::size_t failed_side = kNoSide;  // the side whose socket reported `failure`
  std::unique_ptr<Completion<CopyOutcome>> completion;
  Link* prev = nullptr;  // the engine's list of live links
  Link* next = nullptr;
};

// A connect of engine_connect() under way, for no link: the socket is watched for one event,
// the end of the connect, and then handed to the coroutine that waits for it.
struct SocketConnect {
  platform::NativeSocket socket;
  std::unique_ptr<Completion<ConnectOutcome>> completion;
  // Only for a connect that has a time limit: ends it then (deadlines.cc).
  std::shared_ptr<asio::steady_timer> deadline;
  SocketConnect* prev = nullptr;  // the engine's list of connects under way
  SocketConnect* next = nullptr;
};

// A listening socket the engine accepts from for one forwarder. During the socket's pause (see
// EngineListener) the engine does not watch it, so that a shortage neither burns a core nor
// floods the log.
struct Listening {
  std::shared_ptr<const EngineListener> listener;
  std::shared_ptr<AcceptSink> sink;
  std::uint64_t serial = 0;                  // tells a record from a later one at its address
  std::optional<asio::steady_timer> paused;  // set while it is not watched
  ConnectionGate* gate = nullptr;            // the sink's, when its entry has one
  bool held = false;                         // not watched while the entry holds its limit
  std::uint64_t wake = 0;                    // the gate's id of the wake while held
  // Set once it is stopped: told when the clients queued meanwhile have been taken.
  std::function<void()> stopped;
  std::chrono::steady_clock::time_point stopped_at;
  bool looked_again = false;  // for clients whose handshake was under way when it stopped
  Listening* prev = nullptr;  // the engine's list of listening sockets
  Listening* next = nullptr;
};

// How a flow's steps ended; go_on only between the parts of one step.
enum class Step { wait, budget, done, failed, go_on };

// A token is a record's address with its kind in the two low bits: a link's side (0 or 1), a
// connect (2) or a listening socket (3). Records are aligned to more than four bytes.
inline constexpr std::uintptr_t kKindMask = 3;
inline constexpr std::uintptr_t kConnectTag = 2;
inline constexpr std::uintptr_t kListenTag = 3;

inline std::uintptr_t kind_of(void* token) {
  return reinterpret_cast<std::uintptr_t>(token) & kKindMask;
}

template <class T>
void* tagged(T* record, std::uintptr_t tag) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(record) | tag);
}

template <class T>
T* record_of(void* token) {
  return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(token) & ~kKindMask);
}

inline void* token_of(Link* link, std::size_t side) { return tagged(link, side); }
inline std::size_t side_of(void* token) { return kind_of(token) & 1; }

// Keeps a list of engine-owned records, newest first.
template <class T>
void push_front(T*& head, T* item) {
  item->prev = nullptr;
  item->next = head;
  if (head) head->prev = item;
  head = item;
}

template <class T>
void unlink(T*& head, T* item) {
  if (item->prev) item->prev->next = item->next;
  if (item->next) item->next->prev = item->prev;
  if (head == item) head = item->next;
}

}  // namespace vantor::proxy::engine

namespace vantor::proxy {

class RelayEngine final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RelayEngine(asio::io_context& io);

  bool usable() const { return poller_.has_value(); }

  // Links (links.cc).
  void copy(Socket& down, Socket& up, bool pipes, const CopyLimits& limits,
            std::unique_ptr<engine::Completion<engine::CopyOutcome>> done);
  void copy(Socket& down, EngineSocket up, bool pipes, const CopyLimits& limits,
            std::unique_ptr<engine::Completion<engine::CopyOutcome>> done);
  void copy(EngineSocket down, EngineSocket up, bool pipes, const CopyLimits& limits,
            std::unique_ptr<engine::Completion<engine::CopyOutcome>> done);
  void relay(EngineSocket down, Endpoints to, ConnectWatch& watch, const CopyLimits& limits,
             std::unique_ptr<engine::Completion<engine::CopyOutcome>> done);
  // Connects (connects.cc).
  // A `limit` above zero ends the connect with "connect timed out" after that long.
  void connect(const Endpoint& endpoint,
               std::unique_ptr<engine::Completion<engine::ConnectOutcome>> done,
               std::chrono::nanoseconds limit = {});
  // Accepts (accepts.cc).
  Result<void, std::error_code> listen(std::shared_ptr<const EngineListener> listener,
                                       std::shared_ptr<AcceptSink> sink);
  void stop_listening(const EngineListener& listener, std::function<void()> stopped);

 private:
  void shutdown() override;

  // The loop (loop.cc).
  void schedule();
  void turn();
  // Links.
  std::unique_ptr<engine::Link> new_link(const CopyLimits& limits);
  void add_link(std::unique_ptr<engine::Link> link, EngineSocket down, EngineSocket up, bool pipes,
                const CopyLimits& limits,
                std::unique_ptr<engine::Completion<engine::CopyOutcome>> done);
  void on_event(engine::Link& l, std::size_t side, const platform::Poller::Event& e);
  void advance(engine::Link& l);
  void advance_or_fail(engine::Link& l);
  engine::Step run_flow(engine::Link& l, engine::Flow& f);
  engine::Step take_in(engine::Link& l, engine::Flow& f);
  engine::Step write_out(engine::Link& l, engine::Flow& f);
  Result<std::size_t, platform::OsError> read(engine::Link& l, engine::Flow& f);
  bool at_mark(engine::Link& l, engine::Flow& f, const Result<std::size_t, platform::OsError>& got);
  static bool stuck_behind_full(const engine::Link& l, std::size_t side);
  Result<std::size_t, platform::OsError> write(engine::Link& l, engine::Flow& f);
  void park(engine::Flow& f);
  void unpark(engine::Flow& f);
  engine::Step end_stream(engine::Link& l, engine::Flow& f);
  engine::Step fail(engine::Link& l, std::size_t side, std::error_code ec);
  void finish(engine::Link& l);
  void abort_sides(engine::Link& l);
  void pass_on_held(engine::Link& l, engine::Flow& f);
  void close_handles(engine::Link& l);
  void free_links();
  // Time-outs (sweep.cc).
  void watch_quiet(const CopyLimits& limits);
  void arm_sweep();
  void sweep();
  // Connects.
  void connect_next(engine::Link& l);
  bool retry_later(engine::Link& l, platform::OsError e);
  void end_link_connect(engine::Link& l, const platform::Poller::Event& e);
  void connected(engine::Link& l);
  void end_connect(engine::SocketConnect* c, const platform::Poller::Event& e);
  void free_connects();
  // Connects' time limits (deadlines.cc).
  void limit_connect(engine::SocketConnect& c, std::chrono::nanoseconds limit);
  void time_out(engine::SocketConnect* c);
  // Accepts.
  void accept_from(engine::Listening& l, bool tentative = false);
  void pause(engine::Listening& l, std::chrono::nanoseconds length);
  void resume(engine::Listening& l);
  void hold(engine::Listening& l);
  void release_hold(engine::Listening& l);
  void take_queued(engine::Listening& l);
  void let_go(engine::Listening& l);
  void free_listening();

  asio::io_context& io_;
  asio::ip::tcp::socket waiter_;
  std::optional<platform::Poller> poller_;
  engine::Link* links_ = nullptr;
  engine::SocketConnect* connects_ = nullptr;
  engine::Listening* listening_ = nullptr;
  std::uint64_t listening_serial_ = 0;
  std::size_t live_ = 0;
  std::vector<engine::Link*> ready_;  // links that used their budget, in the order they did
  std::vector<engine::Link*> batch_;  // the ready links of the turn under way
  std::vector<engine::Link*> ended_;  // finished in the turn under way
  std::vector<std::unique_ptr<engine::Chunk>> spare_;
  bool waiting_ = false;
  bool posted_ = false;
  bool more_events_ = false;
  std::array<char, kRelayChunk> scratch_;
  std::optional<asio::steady_timer> sweep_;  // armed while some link has time-outs
  std::chrono::milliseconds sweep_every_{0};
  std::size_t quiet_links_ = 0;
  bool sweeping_ = false;
};

}  // namespace vantor::proxy

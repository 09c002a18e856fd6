#include "proxy/relay_engine.h"

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "proxy/error.h"

namespace vantor::proxy {
namespace {

// Steps (one read and its writes) a direction takes in one turn before the thread's other
// connections have theirs: 16 chunks, 128 KiB.
constexpr int kBudget = 16;

// Spare buffers an engine keeps for reuse after a burst of slow destinations; beyond that
// they are freed.
constexpr std::size_t kSpareBuffers = 64;

// Sides of a connection.
constexpr std::size_t kDown = 0;
constexpr std::size_t kUp = 1;

// The coroutine waiting for a copy or a connect, whatever its handler's type.
template <class R>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(R outcome) = 0;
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

using CopyOutcome = Result<Counts, std::error_code>;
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
std::atomic<int> failing_allocations{0};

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
  std::size_t held = 0;    // bytes read and not yet written
  Chunk* parked = nullptr;  // a borrowed buffer holding them while the destination is full
  std::size_t offset = 0;  // where they start in `parked` or in the scratch buffer
  std::optional<platform::Splicer> pipe;
  bool read_done = false;
  bool done = false;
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
  bool queued = false;    // in the engine's list of links that used up their budget
  bool finished = false;  // closed and completed; freed at the end of the turn
  std::error_code failure;
  std::unique_ptr<Completion<CopyOutcome>> completion;
  Link* prev = nullptr;  // the engine's list of live links
  Link* next = nullptr;
};

// A connect under way: the socket is watched for one event, the end of the connect.
struct Connecting {
  platform::NativeSocket socket;
  std::unique_ptr<Completion<ConnectOutcome>> completion;
  Connecting* prev = nullptr;  // the engine's list of connects under way
  Connecting* next = nullptr;
};

enum class Step { wait, budget, done, failed };

// A token is a link's address with the side in bit 0, or a connect's address with bit 1 set.
constexpr std::uintptr_t kConnectTag = 2;

void* token_of(Connecting* c) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(c) | kConnectTag);
}

bool is_connect(void* token) {
  return (reinterpret_cast<std::uintptr_t>(token) & kConnectTag) != 0;
}

Connecting* connecting_of(void* token) {
  return reinterpret_cast<Connecting*>(reinterpret_cast<std::uintptr_t>(token) & ~kConnectTag);
}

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

void* token_of(Link* link, std::size_t side) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(link) |
                                 side);
}

Link* link_of(void* token) {
  return reinterpret_cast<Link*>(reinterpret_cast<std::uintptr_t>(token) & ~std::uintptr_t{1});
}

std::size_t side_of(void* token) { return reinterpret_cast<std::uintptr_t>(token) & 1; }

}  // namespace

class RelayEngine final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RelayEngine(asio::io_context& io) : service(io), io_(io), waiter_(io) {
    auto made = platform::Poller::make();
    if (!made) return;
    std::error_code ec;
    // Asio waits on any descriptor through a socket object: the reactor only asks the kernel
    // whether the poller's handle is readable.
    waiter_.assign(asio::ip::tcp::v4(),
                   static_cast<asio::ip::tcp::socket::native_handle_type>(made->handle()), ec);
    if (!ec) poller_.emplace(std::move(*made));
    spare_.reserve(kSpareBuffers);
  }

  bool usable() const { return poller_.has_value(); }

  void start(Socket& down, Socket& up, bool pipes, std::unique_ptr<Completion<CopyOutcome>> done);
  void start(Socket& down, EngineSocket up, bool pipes,
             std::unique_ptr<Completion<CopyOutcome>> done);
  void connect(const Endpoint& endpoint, std::unique_ptr<Completion<ConnectOutcome>> done);
  void refuse(Socket& down, std::unique_ptr<Completion<CopyOutcome>> done, std::error_code ec);

 private:
  void shutdown() override;

  void schedule();
  void turn();
  void advance(Link& l);
  void advance_or_fail(Link& l);
  Step run_flow(Link& l, Flow& f);
  Result<std::size_t, platform::OsError> read(Link& l, Flow& f);
  bool at_mark(Link& l, Flow& f, const Result<std::size_t, platform::OsError>& got);
  static bool stuck_behind_full(const Link& l, std::size_t side);
  Result<std::size_t, platform::OsError> write(Link& l, Flow& f);
  void park(Flow& f);
  void unpark(Flow& f);
  Step end_stream(Link& l, Flow& f);
  Step fail(Link& l, std::error_code ec);
  void finish(Link& l);
  void close_handles(Link& l);
  void end_connect(Connecting* c);

  asio::io_context& io_;
  asio::ip::tcp::socket waiter_;
  std::optional<platform::Poller> poller_;
  Link* links_ = nullptr;
  Connecting* connecting_ = nullptr;
  std::size_t live_ = 0;
  std::vector<Link*> ready_;  // links that used their budget, in the order they did
  std::vector<Link*> batch_;  // the ready links of the turn under way
  std::vector<Link*> ended_;  // finished in the turn under way
  std::vector<std::unique_ptr<Chunk>> spare_;
  bool waiting_ = false;
  bool posted_ = false;
  bool more_events_ = false;
  std::array<char, kRelayChunk> scratch_;
};

asio::execution_context::id RelayEngine::id;

// Ends a copy that could not start: `down` is closed and `ec` is its outcome.
void RelayEngine::refuse(Socket& down, std::unique_ptr<Completion<CopyOutcome>> done,
                         std::error_code ec) {
  std::error_code ignored;
  down.close(ignored);
  deliver(std::move(done), CopyOutcome(Err{ec}));
}

void RelayEngine::start(Socket& down, Socket& up, bool pipes,
                        std::unique_ptr<Completion<CopyOutcome>> done) {
  std::error_code ec;
  // Released from Asio's reactor: from now on only this engine watches it.
  auto handle = static_cast<platform::NativeSocket>(up.release(ec));
  if (ec) {
    std::error_code ignored;
    up.close(ignored);
    return refuse(down, std::move(done), ec);
  }
  start(down, EngineSocket(handle, false), pipes, std::move(done));
}

void RelayEngine::start(Socket& down, EngineSocket up, bool pipes,
                        std::unique_ptr<Completion<CopyOutcome>> done) {
  // Everything that can run out of memory comes before the handles change hands; `up` closes
  // as it goes.
  std::unique_ptr<Link> link;
  try {
    link = allocate<Link>();
    make_room(ready_, live_ + 1);
    make_room(batch_, live_ + 1);
    make_room(ended_, live_ + 1);
  } catch (const std::bad_alloc&) {
    return refuse(down, std::move(done), asio::error::no_memory);
  }
  std::error_code ec;
  auto down_handle = static_cast<platform::NativeSocket>(down.release(ec));
  if (ec) return refuse(down, std::move(done), ec);
  link->socket = {down_handle, up.socket_};
  // Urgent data then travels in its place in the stream: a read takes it like any other byte.
  // Should the system refuse, a read skips the urgent byte, as it would have done anyway.
  for (platform::NativeSocket s : link->socket) (void)platform::keep_urgent_inline(s);
  link->pipes = pipes && platform::Splicer::supported();
  auto up_added = up.watched_ ? poller_->watch_again(up.socket_, token_of(link.get(), kUp))
                              : poller_->add(up.socket_, token_of(link.get(), kUp));
  auto down_added = up_added ? poller_->add(down_handle, token_of(link.get(), kDown)) : up_added;
  up.open_ = false;  // the link has it now
  if (!down_added) {
    platform::close_socket(link->socket[kUp]);
    platform::close_socket(link->socket[kDown]);
    return deliver(std::move(done), CopyOutcome(Err{os_error(down_added.error())}));
  }
  link->completion = std::move(done);
  Link* l = link.release();
  push_front(links_, l);
  ++live_;
  // Nothing is read yet: the poller reports each socket as it is when it is watched, so an
  // upstream that has not answered costs no read.
  schedule();
}

void RelayEngine::connect(const Endpoint& endpoint,
                          std::unique_ptr<Completion<ConnectOutcome>> done) {
  auto started = platform::start_connect(endpoint.data(), endpoint.size());
  if (!started) return deliver(std::move(done), ConnectOutcome(Err{os_error(started.error())}));
  EngineSocket socket(started->socket, false);
  if (started->connected) return deliver(std::move(done), ConnectOutcome(std::move(socket)));
  std::unique_ptr<Connecting> c;
  try {
    c = allocate<Connecting>();
  } catch (const std::bad_alloc&) {
    return deliver(std::move(done), ConnectOutcome(Err{asio::error::no_memory}));
  }
  c->socket = started->socket;
  if (auto added = poller_->add_once(c->socket, token_of(c.get())); !added) {
    return deliver(std::move(done), ConnectOutcome(Err{os_error(added.error())}));
  }
  socket.watched_ = true;
  socket.open_ = false;  // the connect record has it until the connect ends
  c->completion = std::move(done);
  push_front(connecting_, c.release());
  ++live_;
  schedule();
}

// The connect of `c` has ended (its one event came): hands the socket or the error over.
void RelayEngine::end_connect(Connecting* c) {
  std::unique_ptr<Connecting> owned(c);
  unlink(connecting_, c);
  --live_;
  auto outcome = platform::connect_outcome(c->socket);
  EngineSocket socket(c->socket, true);
  if (!outcome) {
    return deliver(std::move(c->completion), ConnectOutcome(Err{os_error(outcome.error())}));
  }
  deliver(std::move(c->completion), ConnectOutcome(std::move(socket)));
}

void RelayEngine::schedule() {
  if (live_ == 0) {
    // Lets an io_context with nothing else to do run out.
    if (waiting_) waiter_.cancel();
    return;
  }
  if (!ready_.empty() || more_events_) {
    if (!posted_) {
      posted_ = true;
      asio::post(io_, [this] {
        posted_ = false;
        turn();
      });
    }
    return;
  }
  if (!waiting_) {
    waiting_ = true;
    waiter_.async_wait(asio::ip::tcp::socket::wait_read, [this](std::error_code ec) {
      waiting_ = false;
      if (ec == asio::error::operation_aborted) {
        schedule();  // a link may have come after the cancel
      } else {
        turn();
      }
    });
  }
}

void RelayEngine::turn() {
  // The links that used their budget before this turn; those that use it up in this one wait
  // for the next, so that every link with news has its turn first.
  batch_.swap(ready_);
  std::array<platform::Poller::Event, 64> events;
  const std::size_t n = poller_->poll(events);
  more_events_ = n == events.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = events[i];
    // One event per connect: the record goes with it.
    if (is_connect(e.token)) {
      end_connect(connecting_of(e.token));
      continue;
    }
    Link* l = link_of(e.token);
    if (l->finished) continue;
    const std::size_t side = side_of(e.token);
    l->readable[side] = l->readable[side] || e.readable;
    l->writable[side] = l->writable[side] || e.writable;
    l->peer_closed[side] = l->peer_closed[side] || e.peer_closed;
    l->urgent[side] = l->urgent[side] || e.urgent;
    l->failing[side] = l->failing[side] || e.failed;
    advance_or_fail(*l);
  }
  for (Link* l : batch_) {
    l->queued = false;
    if (!l->finished) advance_or_fail(*l);
  }
  batch_.clear();
  for (Link* l : ended_) delete l;
  ended_.clear();
  schedule();
}

// Advances `l`; should that throw (no memory for a parked buffer, say), the link alone fails
// with the error, and the thread's other connections go on.
void RelayEngine::advance_or_fail(Link& l) {
  try {
    advance(l);
  } catch (...) {
    if (l.finished) return;
    fail(l, asio::error::no_memory);
    finish(l);
  }
}

void RelayEngine::advance(Link& l) {
  bool more = false;
  for (Flow& f : l.flow) {
    if (f.done) continue;
    Step s = run_flow(l, f);
    if (s == Step::failed) return finish(l);
    more = more || s == Step::budget;
  }
  if (l.flow[0].done && l.flow[1].done) return finish(l);
  for (std::size_t side : {kDown, kUp}) {
    // A failed socket whose flow waits for room on the other side is read again only once
    // that side takes what the flow holds, which may be never: its error ends the copy now.
    if (!l.failing[side] || !stuck_behind_full(l, side)) continue;
    auto pending = platform::socket_error(l.socket[side]);
    if (!pending) fail(l, os_error(pending.error()));
    l.failing[side] = false;  // taken: a later read would no longer see it
    if (l.failure) return finish(l);
  }
  if (more && !l.queued) {
    l.queued = true;
    ready_.push_back(&l);
  }
}

// Moves bytes from `f`'s source to its destination until one of them is not ready, the
// stream has ended and been passed on, an error ends the copy, or the budget is used up.
// Every byte read is written before the next read.
Step RelayEngine::run_flow(Link& l, Flow& f) {
  for (int step = 0; step < kBudget; ++step) {
    if (f.held == 0) {
      if (f.read_done) return end_stream(l, f);
      // A full destination leaves the bytes in the source's socket, not in a buffer here.
      if (!l.readable[f.from] || !l.writable[f.to]) return Step::wait;
      auto got = read(l, f);
      if (!got) {
        if (!platform::would_block(got.error())) return fail(l, os_error(got.error()));
        l.readable[f.from] = false;
        l.urgent[f.from] = false;  // drained past any mark; a new one comes with an event
        return Step::wait;
      }
      if (*got == 0) {
        f.read_done = true;
        continue;
      }
      f.held = *got;
      f.offset = 0;
      // A short read into the buffer drained the socket: bytes that come later raise a new
      // event. Not so for the end of the stream, which may already wait behind them without
      // one, nor for a fill of the pipe, which stops short when the pipe runs out of slots
      // for the socket's pieces, nor for a read that may have stopped at an urgent byte.
      if (*got < kRelayChunk && !f.pipe && !l.peer_closed[f.from] && !l.urgent[f.from]) {
        l.readable[f.from] = false;
      }
      // A whole chunk: a bulk transfer, whose next chunks move through a pipe. This one is
      // written from the scratch buffer first. Short of descriptors, the link stays without.
      if (*got == kRelayChunk && l.pipes && !f.pipe) {
        f.pipe = platform::Splicer::make(kPipeChunk);
        l.pipes = f.pipe.has_value();
      }
    }
    while (f.held > 0) {
      auto put = write(l, f);
      if (!put && !platform::would_block(put.error())) return fail(l, os_error(put.error()));
      if (put && *put == 0) return fail(l, make_error(Errc::write_zero));
      std::size_t n = put ? *put : 0;
      f.moved += n;
      f.held -= n;
      f.offset += n;
      if (f.held > 0) {
        l.writable[f.to] = false;
        park(f);
        return Step::wait;
      }
    }
    unpark(f);
  }
  return Step::budget;
}

Result<std::size_t, platform::OsError> RelayEngine::read(Link& l, Flow& f) {
  const platform::NativeSocket from = l.socket[f.from];
  if (f.pipe) {
    auto got = f.pipe->fill(from);
    if (!at_mark(l, f, got)) return got;
  }
  // The socket keeps urgent data in line: a plain read takes the urgent byte in its place and
  // goes on past it.
  return platform::read_some(from, std::span<char>(scratch_));
}

// Whether a fill of `f`'s pipe, which came to `got`, stopped at an urgent byte. A splice never
// reads past one: it finds nothing there while the peer is open, and the end of the stream once
// it has closed, with the urgent byte and all behind it still unread.
bool RelayEngine::at_mark(Link& l, Flow& f, const Result<std::size_t, platform::OsError>& got) {
  if (got ? *got > 0 : !(platform::would_block(got.error()) && l.urgent[f.from])) return false;
  auto mark = platform::at_urgent_mark(l.socket[f.from]);
  return mark && *mark;
}

// Whether the flow out of `side` holds bytes its destination has no room for: it reads that
// side again only once they are written.
bool RelayEngine::stuck_behind_full(const Link& l, std::size_t side) {
  const Flow& f = l.flow[side];
  return !f.done && f.held > 0 && !l.writable[f.to];
}

Result<std::size_t, platform::OsError> RelayEngine::write(Link& l, Flow& f) {
  // Every read is written out before the next, so held bytes are either all in the pipe or
  // all in a buffer (those of the read that made the pipe).
  if (f.pipe && f.pipe->held() > 0) return f.pipe->drain(l.socket[f.to]);
  const char* data = (f.parked ? f.parked->data() : scratch_.data()) + f.offset;
  return platform::write_some(l.socket[f.to], std::span<const char>(data, f.held));
}

// Keeps the unwritten bytes of `f` until its destination takes them: bytes in the pipe stay
// there; bytes in the scratch buffer, which the next read of any connection reuses, move to a
// buffer borrowed for the wait.
void RelayEngine::park(Flow& f) {
  if (f.parked || (f.pipe && f.pipe->held() > 0)) return;
  std::unique_ptr<Chunk> buffer;
  if (spare_.empty()) {
    buffer = allocate<Chunk>();  // std::bad_alloc fails this connection only (see turn())
  } else {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  std::copy_n(scratch_.data() + f.offset, f.held, buffer->data());
  f.parked = buffer.release();
  f.offset = 0;
}

void RelayEngine::unpark(Flow& f) {
  if (!f.parked) return;
  std::unique_ptr<Chunk> buffer(f.parked);
  f.parked = nullptr;
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

Step RelayEngine::end_stream(Link& l, Flow& f) {
  auto shut = platform::shutdown_send(l.socket[f.to]);
  // The peer may have gone already; its end of stream then needs no passing on.
  if (!shut && !platform::not_connected(shut.error())) return fail(l, os_error(shut.error()));
  f.done = true;
  return Step::done;
}

Step RelayEngine::fail(Link& l, std::error_code ec) {
  if (!l.failure) l.failure = ec;
  return Step::failed;
}

void RelayEngine::close_handles(Link& l) {
  for (Flow& f : l.flow) {
    unpark(f);
    f.pipe.reset();
  }
  platform::close_socket(l.socket[kUp]);
  platform::close_socket(l.socket[kDown]);
}

void RelayEngine::finish(Link& l) {
  l.finished = true;
  // Closing takes the sockets out of the poller: no event of this link follows this turn's.
  close_handles(l);
  unlink(links_, &l);
  --live_;
  if (l.queued) std::erase(ready_, &l);
  CopyOutcome outcome = l.failure ? CopyOutcome(Err{l.failure})
                                  : CopyOutcome(Counts{l.flow[0].moved, l.flow[1].moved});
  // Freed after the turn: events fetched with it may still be waiting in this one. The room
  // was made when the link started.
  ended_.push_back(&l);
  deliver(std::move(l.completion), std::move(outcome));
}

// The io_context is going away with copies under way: their sockets are closed as they stand
// and their coroutines destroyed unresumed, as Asio does with its own pending operations.
void RelayEngine::shutdown() {
  while (Link* l = links_) {
    links_ = l->next;
    close_handles(*l);
    l->completion.reset();
    delete l;
  }
  while (Connecting* c = connecting_) {
    connecting_ = c->next;
    platform::close_socket(c->socket);
    delete c;
  }
  live_ = 0;
  ready_.clear();
  for (Link* l : ended_) delete l;
  ended_.clear();
  std::error_code ignored;
  if (poller_) waiter_.release(ignored);
  poller_.reset();
}

RelayEngine* relay_engine(const asio::any_io_executor& ex) {
  if (!platform::Poller::supported()) return nullptr;
  // Only a plain io_context executor promises what the engine needs: one thread at a time,
  // and the same thread for every connection of that context.
  const auto* io_ex = ex.target<asio::io_context::executor_type>();
  if (!io_ex) return nullptr;
  auto& engine = asio::use_service<RelayEngine>(io_ex->context());
  return engine.usable() ? &engine : nullptr;
}

EngineSocket::EngineSocket(EngineSocket&& other) noexcept
    : socket_(other.socket_), watched_(other.watched_), open_(std::exchange(other.open_, false)) {}

EngineSocket& EngineSocket::operator=(EngineSocket&& other) noexcept {
  if (this != &other) {
    if (open_) platform::close_socket(socket_);
    socket_ = other.socket_;
    watched_ = other.watched_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

// Closing also takes the socket out of the poller, whose one event for it has come and gone.
EngineSocket::~EngineSocket() {
  if (open_) platform::close_socket(socket_);
}

std::error_code EngineSocket::set_no_delay() {
  auto done = platform::set_no_delay(socket_);
  return done ? std::error_code{} : os_error(done.error());
}

asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect(RelayEngine& engine,
                                                                      const Endpoint& endpoint) {
  auto start = [&](auto handler) {
    engine.connect(endpoint, std::make_unique<CompletionOf<ConnectOutcome, decltype(handler)>>(
                                 std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ConnectOutcome)>(
      start, asio::use_awaitable);
}

asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect_any(RelayEngine& engine,
                                                                          Endpoints endpoints) {
  std::error_code last = make_error(Errc::no_addresses);
  for (const Endpoint& e : endpoints) {
    auto s = co_await engine_connect(engine, e);
    if (s) co_return std::move(*s);
    last = s.error();
  }
  co_return Err{last};
}

void fail_engine_allocations_for_testing(int n) { failing_allocations.store(n); }

asio::awaitable<Result<Counts, std::error_code>> engine_copy(RelayEngine& engine,
                                                             Socket& downstream,
                                                             EngineSocket upstream) {
  auto start = [&](auto handler) {
    engine.start(
        downstream, std::move(upstream), true,
        std::make_unique<CompletionOf<CopyOutcome, decltype(handler)>>(std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CopyOutcome)>(
      start, asio::use_awaitable);
}

asio::awaitable<Result<Counts, std::error_code>> engine_copy(RelayEngine& engine,
                                                             Socket& downstream, Socket& upstream,
                                                             bool pipes) {
  auto start = [&](auto handler) {
    engine.start(
        downstream, upstream, pipes,
        std::make_unique<CompletionOf<CopyOutcome, decltype(handler)>>(std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CopyOutcome)>(
      start, asio::use_awaitable);
}

}  // namespace vantor::proxy

// The engine's upstream connects: a non-blocking connect watched for its one event, and the
// sockets it hands over.
#include <asio/error.hpp>
#include <new>

#include "platform/keepalive.h"
#include "proxy/engine/parts.h"
#include "proxy/error.h"

namespace vantor::proxy {

using namespace engine;

void RelayEngine::connect(const Endpoint& endpoint,
                          std::unique_ptr<Completion<ConnectOutcome>> done,
                          std::chrono::nanoseconds limit) {
  auto started = platform::start_connect(endpoint.data(), endpoint.size());
  if (!started) return deliver(std::move(done), ConnectOutcome(Err{os_error(started.error())}));
  // start_connect() made it keep urgent data in line.
  EngineSocket socket(started->socket, false, true);
  if (started->connected) return deliver(std::move(done), ConnectOutcome(std::move(socket)));
  std::unique_ptr<SocketConnect> c;
  try {
    c = allocate<SocketConnect>();
  } catch (const std::bad_alloc&) {
    return deliver(std::move(done), ConnectOutcome(Err{asio::error::no_memory}));
  }
  c->socket = started->socket;
  if (auto added = poller_->add_once(c->socket, tagged(c.get(), kConnectTag)); !added) {
    return deliver(std::move(done), ConnectOutcome(Err{os_error(added.error())}));
  }
  socket.watched_ = true;
  socket.open_ = false;  // the connect record has it until the connect ends
  c->completion = std::move(done);
  if (limit.count() > 0) limit_connect(*c, limit);
  push_front(connects_, c.release());
  ++live_;
  schedule();
}

// The connect of `c` has ended with event `e`: hands the socket or the error over. Only an
// event that says something failed needs the error read; a plain "writable" is a connection.
void RelayEngine::end_connect(SocketConnect* c, const platform::Poller::Event& e) {
  std::unique_ptr<SocketConnect> owned(c);
  unlink(connects_, c);
  --live_;
  EngineSocket socket(c->socket, true, true);
  if (e.failed || e.peer_closed || !e.writable) {
    auto outcome = platform::connect_outcome(c->socket);
    if (!outcome) {
      return deliver(std::move(c->completion), ConnectOutcome(Err{os_error(outcome.error())}));
    }
  }
  deliver(std::move(c->completion), ConnectOutcome(std::move(socket)));
}

void RelayEngine::relay(EngineSocket down, Endpoints to, ConnectWatch& watch,
                        const CopyLimits& limits, std::unique_ptr<Completion<CopyOutcome>> done) {
  auto link = new_link(limits);
  if (link) {
    try {
      link->connecting = allocate<LinkUpstreams>();
    } catch (const std::bad_alloc&) {
      link.reset();
    }
  }
  if (!link) return deliver(std::move(done), CopyOutcome(Err{asio::error::no_memory}));
  if (!down.urgent_inline_) (void)platform::keep_urgent_inline(down.socket_);
  // Watched from now on: what the client sends meanwhile is known to be there when the
  // upstream answers, and goes on in the same turn.
  if (auto added = poller_->add(down.socket_, token_of(link.get(), kDown)); !added) {
    return deliver(std::move(done), CopyOutcome(Err{os_error(added.error())}));
  }
  down.open_ = false;
  link->socket[kDown] = down.socket_;
  link->pipes = platform::Splicer::supported();
  link->has_up = false;
  link->connecting->targets = std::move(to);
  link->connecting->error = make_error(Errc::no_addresses);
  link->connecting->watch = &watch;
  link->connecting->keepalive = limits.keepalive;
  if (limits.keepalive) (void)platform::set_keepalive(link->socket[kDown], *limits.keepalive);
  if (link->quiet) watch_quiet(limits);
  link->completion = std::move(done);
  Link* l = link.release();
  push_front(links_, l);
  ++live_;
  watch.connecting();
  connect_next(*l);
  schedule();
}

// Starts connecting `l` to its next target; when none is left, the copy ends with the last
// error. A connect that succeeds at once goes on at once.
void RelayEngine::connect_next(Link& l) {
  LinkUpstreams& c = *l.connecting;
  while (c.next < c.targets.size()) {
    const Endpoint& to = c.targets[c.next++];
    auto started = platform::start_connect(to.data(), to.size());
    if (!started) {
      c.error = os_error(started.error());
      if (retry_later(l, started.error())) return;
      continue;
    }
    // Watched for good at once: its first event, that it became writable, ends the connect.
    if (auto added = poller_->add(started->socket, token_of(&l, kUp)); !added) {
      platform::close_socket(started->socket);
      c.error = os_error(added.error());
      if (retry_later(l, added.error())) return;
      continue;
    }
    l.socket[kUp] = started->socket;
    l.has_up = true;
    if (started->connected) connected(l);
    return;
  }
  // Every target failed: the watch may give the connection others (its next upstream).
  if (c.watch->retarget(c.error, c.targets)) {
    c.next = 0;
    return connect_next(l);
  }
  fail(l, kNoSide, c.error);
  finish(l);
}

// After `e` from the making of an upstream socket for the target just tried: when that was for
// want of resources and the watch says to wait, the same target is tried again after the wait,
// and true. The client waits in its socket, watched, meanwhile.
bool RelayEngine::retry_later(Link& l, platform::OsError e) {
  if (!platform::out_of_resources(e)) return false;
  LinkUpstreams& c = *l.connecting;
  auto wait = c.watch->short_of_resources();
  if (!wait) return false;
  try {
    if (!c.retry) c.retry.emplace(io_);
    c.retry->expires_after(*wait);
    // The link waits for nothing else while connecting, and only the engine's end frees it
    // meanwhile, which cancels the wait.
    c.retry->async_wait([this, link = &l](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      connect_next(*link);
      schedule();
    });
  } catch (const std::bad_alloc&) {
    return false;  // no memory to wait with either: the shortage is the link's error
  }
  --c.next;
  return true;
}

// The connect of `l` has ended with event `e`. Only an event that says something failed needs
// the error read; a plain "writable" is a connection.
void RelayEngine::end_link_connect(Link& l, const platform::Poller::Event& e) {
  if (e.failed || e.peer_closed || !e.writable) {
    if (auto outcome = platform::connect_outcome(l.socket[kUp]); !outcome) {
      l.connecting->error = os_error(outcome.error());
      // Closing also takes it out of the poller; the next target's socket starts afresh.
      platform::close_socket(l.socket[kUp]);
      l.has_up = false;
      return connect_next(l);
    }
  }
  l.readable[kUp] = e.readable;
  l.peer_closed[kUp] = e.peer_closed;
  l.urgent[kUp] = e.urgent;
  connected(l);
}

void RelayEngine::connected(Link& l) {
  ConnectWatch* watch = l.connecting->watch;
  if (auto idle = l.connecting->keepalive) (void)platform::set_keepalive(l.socket[kUp], *idle);
  l.connecting.reset();
  auto no_delay = platform::set_no_delay(l.socket[kUp]);
  watch->connected(no_delay ? std::error_code{} : os_error(no_delay.error()));
  advance_or_fail(l);
}

void RelayEngine::free_connects() {
  while (SocketConnect* c = connects_) {
    connects_ = c->next;
    platform::close_socket(c->socket);
    delete c;
  }
}

EngineSocket::EngineSocket(EngineSocket&& other) noexcept
    : socket_(other.socket_),
      watched_(other.watched_),
      urgent_inline_(other.urgent_inline_),
      open_(std::exchange(other.open_, false)) {}

EngineSocket& EngineSocket::operator=(EngineSocket&& other) noexcept {
  if (this != &other) {
    if (open_) platform::close_socket(socket_);
    socket_ = other.socket_;
    watched_ = other.watched_;
    urgent_inline_ = other.urgent_inline_;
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

bool EngineSocket::no_delay_is_on() const {
  auto on = platform::no_delay_is_on(socket_);
  return on && *on;
}

platform::NativeSocket EngineSocket::release() {
  open_ = false;
  return socket_;
}

asio::awaitable<Result<EngineSocket, std::error_code>> engine_connect_any(RelayEngine& engine,
                                                                          Endpoints endpoints,
                                                                          AcceptPause* pause,
                                                                          Deadline deadline) {
  std::error_code last = make_error(Errc::no_addresses);
  std::optional<UpstreamWaits> waits;
  if (pause) waits.emplace(*pause);
  for (const Endpoint& e : endpoints) {
    for (;;) {
      std::chrono::nanoseconds limit{};
      if (deadline) {
        limit = *deadline - std::chrono::steady_clock::now();
        if (limit.count() <= 0) co_return Err{make_error(Errc::timed_out)};
      }
      auto s = co_await engine_connect(engine, e, limit);
      if (s) co_return std::move(*s);
      last = s.error();
      if (!waits || !is_resource_shortage(last)) break;
      auto waiting = wait_for_resources(*waits);
      if (!co_await std::move(waiting)) break;
    }
  }
  co_return Err{last};
}

}  // namespace vantor::proxy

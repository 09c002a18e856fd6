// The engine's accepts: listening sockets that every engine watches, each connection taken by
// one of them with a single call that also makes it non-blocking, and handed to the forwarder
// on the thread that will relay it.
#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>

#include "proxy/accept_pause.h"
#include "proxy/engine/parts.h"
#include "proxy/error.h"

namespace vantor::proxy {

using namespace engine;

namespace {

// Clients a stopped listening socket hands over before it closes: its queue holds no more than
// its backlog, and beyond that new clients are still coming in.
constexpr int kQueuedLimit = 4096;

std::atomic<int> failing_accepts{0};
std::atomic<int> failing_accept_code{0};

// The next connection waiting on `s`, or an injected failure (fail_engine_accepts_for_testing):
// one relaxed load per accept when none is asked for.
Result<platform::NativeSocket, platform::OsError> take_connection(platform::NativeSocket s,
                                                                  void* address,
                                                                  std::size_t* length) {
  int n = failing_accepts.load(std::memory_order_relaxed);
  while (n > 0) {
    if (failing_accepts.compare_exchange_weak(n, n - 1)) {
      return Err{platform::OsError{failing_accept_code.load(std::memory_order_relaxed)}};
    }
  }
  return platform::accept_connection(s, address, length);
}

}  // namespace

void fail_engine_accepts_for_testing(int n, int code) {
  failing_accept_code.store(code);
  failing_accepts.store(n);
}

Result<void, std::error_code> RelayEngine::listen(std::shared_ptr<const EngineListener> listener,
                                                  std::shared_ptr<AcceptSink> sink) {
  std::unique_ptr<Listening> l;
  try {
    l = allocate<Listening>();
  } catch (const std::bad_alloc&) {
    return Err{std::error_code(asio::error::no_memory)};
  }
  l->listener = std::move(listener);
  l->sink = std::move(sink);
  l->serial = ++listening_serial_;
  l->gate = l->sink->gate();
  if (auto added = poller_->add_listener(l->listener->socket(), tagged(l.get(), kListenTag));
      !added) {
    return Err{os_error(added.error())};
  }
  push_front(listening_, l.release());
  ++live_;
  schedule();
  return {};
}

void RelayEngine::stop_listening(const EngineListener& listener, std::function<void()> stopped) {
  for (Listening* l = listening_; l; l = l->next) {
    if (l->listener.get() != &listener || l->stopped) continue;
    // Taken out of the poller before the record goes: the handle may be closed right after,
    // and its number given to a socket this engine watches.
    if (!l->paused && !l->held) (void)poller_->remove(listener.socket());
    l->paused.reset();  // a pending pause ends as cancelled, and its handler finds no record
    if (l->held) l->gate->forget(l->wake);
    l->held = false;  // the queue is taken whatever the limit: closing would reset it
    l->stopped = stopped ? std::move(stopped) : [] {};
    l->stopped_at = AcceptPause::Clock::now();
    // No new client from now on, whichever engine lets go last: the queue can only shrink.
    (void)platform::refuse_new_handshakes(listener.socket());
    return take_queued(*l);
  }
  if (stopped) asio::post(io_, std::move(stopped));
}

// Closing a listening socket resets the clients in its queue, who have done their handshake
// and may have sent data already: they are taken first, as any other client, and once more a
// moment after the queue was first found empty. Where the system cannot refuse new ones, they
// may still come meanwhile, so the taking is bounded.
void RelayEngine::take_queued(Listening& l) {
  const EngineListener& shared = *l.listener;
  AcceptPause& paused = shared.pause();
  for (int n = 0; n < kQueuedLimit; ++n) {
    Endpoint peer;
    std::size_t size = peer.capacity();
    auto got = take_connection(shared.socket(), peer.data(), &size);
    if (!got) {
      if (platform::would_block(got.error())) {
        if (l.looked_again) break;
        // Handshakes under way as new ones were refused end in the queue a moment later.
        l.looked_again = true;
        return pause(l, kFirstAcceptPause);
      }
      const std::error_code ec = os_error(got.error());
      if (client_left_before_accept(ec)) continue;
      l.sink->failed(ec);
      const auto now = AcceptPause::Clock::now();
      if (!is_resource_shortage(ec) || now - l.stopped_at >= kLongestQueueWait) break;
      // Waits for descriptors; the record is no longer watched, so the pause's end comes back
      // here (see pause()).
      return pause(l, paused.start(now));
    }
    paused.accepted();
    // Counted in the entry's gate, which the sink's place gives back, even above its limit.
    if (l.gate) l.gate->enter_beyond();
    peer.resize(std::min(size, peer.capacity()));
    l.sink->accepted(EngineSocket(*got, false, true), peer);
  }
  let_go(l);
}

void RelayEngine::let_go(Listening& l) {
  // First of all, so that as few clients as can be come between the last accept and the close,
  // which resets them: the socket closes here when no other engine holds it.
  l.listener.reset();
  unlink(listening_, &l);
  --live_;
  std::function<void()> stopped = std::move(l.stopped);
  delete &l;
  schedule();
  // After the caller's turn, which may hold the listener too.
  asio::post(io_, std::move(stopped));
}

// Takes the connections waiting on `l`, up to a budget per turn (`tentative`: after a wake,
// when none may wait); the poller reports the rest again, since it watches listening sockets
// by level, and the next turn comes at once.
void RelayEngine::accept_from(Listening& l, bool tentative) {
  const EngineListener& shared = *l.listener;
  AcceptPause& paused = shared.pause();
  // Another engine met a shortage on this socket, or a client of it could not get its
  // upstream socket: this one waits out the same pause.
  if (auto left = paused.left(AcceptPause::Clock::now()); left.count() > 0) return pause(l, left);
  for (int n = 0; n < kAcceptBudget; ++n) {
    if (l.gate && !l.gate->try_enter(tentative && n == 0)) return hold(l);
    Endpoint peer;
    std::size_t size = peer.capacity();
    auto got = take_connection(shared.socket(), peer.data(), &size);
    if (!got && l.gate) {
      platform::would_block(got.error()) ? l.gate->queue_empty() : l.gate->drop();
    }
    if (!got) {
      if (platform::would_block(got.error())) return;
      const std::error_code ec = os_error(got.error());
      if (client_left_before_accept(ec)) continue;
      // One line per pause of the socket, however many engines met the trouble together as
      // the last pause ended.
      bool began = false;
      const auto left = paused.start(AcceptPause::Clock::now(), &began);
      if (began) l.sink->failed(ec);
      return pause(l, left);
    }
    paused.accepted();
    if (l.gate) l.gate->taken();
    peer.resize(std::min(size, peer.capacity()));
    // The listening socket keeps urgent data in line, and accepted sockets inherit that.
    l.sink->accepted(EngineSocket(*got, false, true), peer);
  }
  more_events_ = true;
}

// Stops watching `l` for `length`: the connections that could not be taken wait in the
// listening socket's queue.
void RelayEngine::pause(Listening& l, std::chrono::nanoseconds length) {
  try {
    l.paused.emplace(io_, length);
  } catch (const std::bad_alloc&) {
    if (l.stopped) return let_go(l);
    return;  // still watched: the next turn tries again
  }
  if (!l.stopped) (void)poller_->remove(l.listener->socket());
  // A pause that ran out just as its socket was stopped completes without an error after the
  // record has gone: the handler looks the record up rather than trusting the address.
  l.paused->async_wait([this, record = &l, serial = l.serial](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    for (Listening* x = listening_; x; x = x->next) {
      if (x == record && x->serial == serial) return x->stopped ? take_queued(*x) : resume(*x);
    }
  });
}

void RelayEngine::resume(Listening& l) {
  l.paused.reset();
  if (auto added = poller_->add_listener(l.listener->socket(), tagged(&l, kListenTag)); !added) {
    l.sink->failed(os_error(added.error()));
    pause(l, l.listener->pause().start(AcceptPause::Clock::now()));
  }
  schedule();
}

// Stops watching `l` while its entry holds its connection limit: the clients wait in the
// listening socket's queue, and the first connection of the entry to end wakes this engine.
void RelayEngine::hold(Listening& l) {
  (void)poller_->remove(l.listener->socket());
  l.held = true;
  // As for a pause, the record is looked up when the wake comes: it may have gone by then.
  l.wake = l.gate->when_open([this, record = &l, serial = l.serial] {
    asio::post(io_, [this, record, serial] {
      for (Listening* x = listening_; x; x = x->next) {
        if (x == record && x->serial == serial && x->held) return release_hold(*x);
      }
    });
  });
}

// Accepts at once: a client that waited is taken now, and a queue found empty tells the gate
// that the limit is clear; the socket is watched again for the clients that come later.
void RelayEngine::release_hold(Listening& l) {
  l.held = false;
  if (auto added = poller_->add_listener(l.listener->socket(), tagged(&l, kListenTag)); !added) {
    l.sink->failed(os_error(added.error()));
    pause(l, l.listener->pause().start(AcceptPause::Clock::now()));
  } else {
    accept_from(l, true);
  }
  schedule();
}

void RelayEngine::free_listening() {
  while (Listening* l = listening_) {
    listening_ = l->next;
    if (l->held) l->gate->forget(l->wake);
    if (!l->paused && !l->held && poller_) (void)poller_->remove(l->listener->socket());
    delete l;
  }
}

Result<void, std::error_code> engine_listen(RelayEngine& engine,
                                            std::shared_ptr<const EngineListener> listener,
                                            std::shared_ptr<AcceptSink> sink) {
  return engine.listen(std::move(listener), std::move(sink));
}

void stop_engine_listening(RelayEngine& engine, const EngineListener& listener,
                           std::function<void()> stopped) {
  engine.stop_listening(listener, std::move(stopped));
}

}  // namespace vantor::proxy

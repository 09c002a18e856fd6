// The engine's accepts: listening sockets that every engine watches, each connection taken by
// one of them with a single call that also makes it non-blocking, and handed to the forwarder
// on the thread that will relay it.
#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <chrono>

#include "proxy/accept_pause.h"
#include "proxy/engine_parts.h"
#include "proxy/error.h"

namespace vantor::proxy {

using namespace engine;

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

void RelayEngine::stop_listening(const EngineListener& listener) {
  for (Listening* l = listening_; l; l = l->next) {
    if (l->listener.get() != &listener) continue;
    // Taken out of the poller before the record goes: the handle may be closed right after,
    // and its number given to a socket this engine watches.
    if (!l->paused && !l->held) (void)poller_->remove(listener.socket());
    if (l->held) l->gate->forget(l->wake);
    unlink(listening_, l);
    --live_;
    delete l;  // a pending pause ends as cancelled, and its handler finds no record
    schedule();
    return;
  }
}

// Takes the connections waiting on `l`, up to a budget per turn (`tentative`: after a wake,
// when none may wait); the poller reports the rest again, since it watches listening sockets
// by level, and the next turn comes at once.
void RelayEngine::accept_from(Listening& l, bool tentative) {
  const EngineListener& shared = *l.listener;
  // Another engine met a shortage on this socket: this one waits out the same pause.
  if (auto left = shared.paused_for(); left.count() > 0) return pause(l, left);
  for (int n = 0; n < kAcceptBudget; ++n) {
    if (l.gate && !l.gate->try_enter(tentative && n == 0)) return hold(l);
    Endpoint peer;
    std::size_t size = peer.capacity();
    auto got = platform::accept_connection(shared.socket(), peer.data(), &size);
    if (!got && l.gate) {
      platform::would_block(got.error()) ? l.gate->queue_empty() : l.gate->leave();
    }
    if (!got) {
      if (platform::would_block(got.error())) return;
      l.sink->failed(os_error(got.error()));
      if (platform::out_of_resources(got.error())) return pause(l, shared.start_pause());
      continue;
    }
    shared.accepted();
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
    return;  // still watched: the next turn tries again
  }
  (void)poller_->remove(l.listener->socket());
  // A pause that ran out just as its socket was stopped completes without an error after the
  // record has gone: the handler looks the record up rather than trusting the address.
  l.paused->async_wait([this, record = &l, serial = l.serial](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    for (Listening* x = listening_; x; x = x->next) {
      if (x == record && x->serial == serial) return resume(*x);
    }
  });
}

void RelayEngine::resume(Listening& l) {
  l.paused.reset();
  if (auto added = poller_->add_listener(l.listener->socket(), tagged(&l, kListenTag)); !added) {
    l.sink->failed(os_error(added.error()));
    pause(l, l.listener->start_pause());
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
    pause(l, l.listener->start_pause());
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

namespace {

std::chrono::nanoseconds steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

std::chrono::nanoseconds EngineListener::paused_for() const {
  const std::int64_t until = resume_at_ns_.load(std::memory_order_relaxed);
  if (until == 0) return {};
  return std::max(std::chrono::nanoseconds(until) - steady_now(), std::chrono::nanoseconds{});
}

std::chrono::milliseconds EngineListener::start_pause() const {
  const std::chrono::milliseconds length(next_pause_ms_.load(std::memory_order_relaxed));
  next_pause_ms_.store(next_accept_pause(length).count(), std::memory_order_relaxed);
  resume_at_ns_.store((steady_now() + length).count(), std::memory_order_relaxed);
  return length;
}

void EngineListener::accepted() const {
  // Read first: a store on every accept would pass the cache line between the engines.
  if (next_pause_ms_.load(std::memory_order_relaxed) == kFirstAcceptPause.count()) return;
  next_pause_ms_.store(kFirstAcceptPause.count(), std::memory_order_relaxed);
  resume_at_ns_.store(0, std::memory_order_relaxed);
}

Result<void, std::error_code> engine_listen(RelayEngine& engine,
                                            std::shared_ptr<const EngineListener> listener,
                                            std::shared_ptr<AcceptSink> sink) {
  return engine.listen(std::move(listener), std::move(sink));
}

void stop_engine_listening(RelayEngine& engine, const EngineListener& listener) {
  engine.stop_listening(listener);
}

}  // namespace vantor::proxy

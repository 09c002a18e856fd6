// The engine's links: a relayed connection's two directions as state machines that events and
// turns move on, through the thread's scratch buffer or a kernel pipe.
#include <algorithm>
#include <asio/error.hpp>

#include "platform/keepalive.h"
#include "proxy/engine/parts.h"
#include "proxy/error.h"

namespace vantor::proxy {

using namespace engine;

namespace {

// A reset that comes after the peer's end of stream is reported by the system as a broken
// pipe; the peer did reset the connection.
std::error_code reset_after_end(std::error_code ec) {
  return ec == asio::error::broken_pipe ? make_error_code(asio::error::connection_reset) : ec;
}

// Ends a copy that could not start: `down` is closed and `ec` is its outcome.
void refuse(Socket& down, std::unique_ptr<Completion<CopyOutcome>> done, std::error_code ec) {
  std::error_code ignored;
  down.close(ignored);
  deliver(std::move(done), CopyOutcome(Err{ec}));
}

}  // namespace

void RelayEngine::copy(Socket& down, Socket& up, bool pipes, const CopyLimits& limits,
                       std::unique_ptr<Completion<CopyOutcome>> done) {
  std::error_code ec;
  // Released from Asio's reactor: from now on only this engine watches it.
  auto handle = static_cast<platform::NativeSocket>(up.release(ec));
  if (ec) {
    std::error_code ignored;
    up.close(ignored);
    return refuse(down, std::move(done), ec);
  }
  copy(down, EngineSocket(handle, false), pipes, limits, std::move(done));
}

void RelayEngine::copy(Socket& down, EngineSocket up, bool pipes, const CopyLimits& limits,
                       std::unique_ptr<Completion<CopyOutcome>> done) {
  // Everything that can run out of memory comes before the handles change hands; `up` closes
  // as it goes.
  auto link = new_link(limits);
  if (!link) return refuse(down, std::move(done), asio::error::no_memory);
  std::error_code ec;
  auto down_handle = static_cast<platform::NativeSocket>(down.release(ec));
  if (ec) return refuse(down, std::move(done), ec);
  add_link(std::move(link), EngineSocket(down_handle, false), std::move(up), pipes, limits,
           std::move(done));
}

void RelayEngine::copy(EngineSocket down, EngineSocket up, bool pipes, const CopyLimits& limits,
                       std::unique_ptr<Completion<CopyOutcome>> done) {
  auto link = new_link(limits);
  if (!link) return deliver(std::move(done), CopyOutcome(Err{asio::error::no_memory}));
  add_link(std::move(link), std::move(down), std::move(up), pipes, limits, std::move(done));
}

// A link with room for it in every list, and a watch of its time-outs when it has some, or
// nothing when memory has run out.
std::unique_ptr<Link> RelayEngine::new_link(const CopyLimits& limits) {
  try {
    auto link = allocate<Link>();
    if (limits.times_out()) link->quiet = std::make_unique<QuietWatch>(limits, SweepClock::now());
    make_room(ready_, live_ + 1);
    make_room(batch_, live_ + 1);
    make_room(ended_, live_ + 1);
    return link;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void RelayEngine::add_link(std::unique_ptr<Link> link, EngineSocket down, EngineSocket up,
                           bool pipes, const CopyLimits& limits,
                           std::unique_ptr<Completion<CopyOutcome>> done) {
  link->socket = {down.socket_, up.socket_};
  // Urgent data then travels in its place in the stream: a read takes it like any other byte.
  // Should the system refuse, a read skips the urgent byte, as it would have done anyway.
  for (EngineSocket* s : {&down, &up}) {
    if (!s->urgent_inline_) (void)platform::keep_urgent_inline(s->socket_);
  }
  link->pipes = pipes && platform::Splicer::supported();
  auto up_added = up.watched_ ? poller_->watch_again(up.socket_, token_of(link.get(), kUp))
                              : poller_->add(up.socket_, token_of(link.get(), kUp));
  auto down_added = up_added ? poller_->add(down.socket_, token_of(link.get(), kDown)) : up_added;
  // The link has them now.
  up.open_ = false;
  down.open_ = false;
  if (!down_added) {
    platform::close_socket(link->socket[kUp]);
    platform::close_socket(link->socket[kDown]);
    return deliver(std::move(done), CopyOutcome(Err{os_error(down_added.error())}));
  }
  link->completion = std::move(done);
  // A keep-alive the system refuses leaves the connection as it would be without one.
  if (limits.keepalive) {
    for (platform::NativeSocket s : link->socket)
      (void)platform::set_keepalive(s, *limits.keepalive);
  }
  if (link->quiet) watch_quiet(limits);
  Link* l = link.release();
  push_front(links_, l);
  ++live_;
  // Nothing is read yet: the poller reports each socket as it is when it is watched, so an
  // upstream that has not answered costs no read.
  schedule();
}

void RelayEngine::on_event(Link& l, std::size_t side, const platform::Poller::Event& e) {
  if (l.finished) return;
  if (l.connecting && side == kUp) return end_link_connect(l, e);
  l.readable[side] = l.readable[side] || e.readable;
  l.writable[side] = l.writable[side] || e.writable;
  l.peer_closed[side] = l.peer_closed[side] || e.peer_closed;
  l.urgent[side] = l.urgent[side] || e.urgent;
  l.failing[side] = l.failing[side] || e.failed;
  advance_or_fail(l);
}

// Advances `l`; should that throw (no memory for a parked buffer, say), the link alone fails
// with the error, and the thread's other connections go on.
void RelayEngine::advance_or_fail(Link& l) {
  try {
    advance(l);
  } catch (...) {
    if (l.finished) return;
    fail(l, kNoSide, asio::error::no_memory);
    finish(l);
  }
}

void RelayEngine::advance(Link& l) {
  if (l.connecting) return;  // what the client sends waits in its socket until then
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
    // that side takes what the flow holds, which may be never; one whose stream has ended is
    // never read again, and is written only when the other side sends, which may be never
    // too: either way its error ends the copy now.
    if (!l.failing[side] || !(l.flow[side].done || stuck_behind_full(l, side))) continue;
    auto pending = platform::socket_error(l.socket[side]);
    if (!pending) fail(l, side, reset_after_end(os_error(pending.error())));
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
      const Step read = take_in(l, f);
      if (read != Step::go_on) return read;
      if (f.held == 0) continue;  // the end of the stream, passed on at the next step
    }
    const Step written = write_out(l, f);
    if (written != Step::go_on) return written;
  }
  return Step::budget;
}

// One read from `f`'s source, which holds nothing: go_on once bytes are held or the end of the
// stream is seen; otherwise why the flow stops.
Step RelayEngine::take_in(Link& l, Flow& f) {
  if (f.read_done) return end_stream(l, f);
  // A full destination leaves the bytes in the source's socket, not in a buffer here.
  if (!l.readable[f.from] || !l.writable[f.to]) return Step::wait;
  auto got = read(l, f);
  if (!got) {
    if (!platform::would_block(got.error())) return fail(l, f.from, os_error(got.error()));
    l.readable[f.from] = false;
    l.urgent[f.from] = false;  // drained past any mark; a new one comes with an event
    return Step::wait;
  }
  if (*got == 0) {
    f.read_done = true;
    return Step::go_on;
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
  return Step::go_on;
}

// Writes what `f` holds to its destination: go_on once all of it is written; otherwise why
// the flow stops, with the rest parked when the destination is full.
Step RelayEngine::write_out(Link& l, Flow& f) {
  while (f.held > 0) {
    auto put = write(l, f);
    if (!put && !platform::would_block(put.error())) {
      return fail(l, f.to, os_error(put.error()));
    }
    if (put && *put == 0) return fail(l, f.to, make_error(Errc::write_zero));
    std::size_t n = put ? *put : 0;
    f.moved += n;
    if (l.completion && l.completion->tallies) l.completion->tallies->bytes[f.from].add(n);
    f.held -= n;
    f.offset += n;
    if (f.held > 0) {
      l.writable[f.to] = false;
      park(f);
      return Step::wait;
    }
  }
  unpark(f);
  return Step::go_on;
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
  f.done = true;
  // The other way has ended too, so the destination's peer has sent everything and the
  // copy is over: closing it, which comes next, sends the end of the stream as well.
  if (l.flow[f.to].done) return Step::done;
  auto shut = platform::shutdown_send(l.socket[f.to]);
  // The peer may have gone already; its end of stream then needs no passing on.
  if (!shut && !platform::not_connected(shut.error())) {
    return fail(l, f.to, os_error(shut.error()));
  }
  return Step::done;
}

Step RelayEngine::fail(Link& l, std::size_t side, std::error_code ec) {
  if (!l.failure) {
    l.failure = ec;
    l.failed_side = side;
  }
  return Step::failed;
}

void RelayEngine::close_handles(Link& l) {
  for (Flow& f : l.flow) {
    unpark(f);
    f.pipe.reset();
  }
  if (l.has_up) platform::close_socket(l.socket[kUp]);
  platform::close_socket(l.socket[kDown]);
}

void RelayEngine::finish(Link& l) {
  l.finished = true;
  if (l.quiet) --quiet_links_;
  // A connect that failed has relayed nothing: the client is closed as it stands.
  if (l.failure && !l.connecting) abort_sides(l);
  // Closing takes the sockets out of the poller: no event of this link follows this turn's.
  close_handles(l);
  unlink(links_, &l);
  --live_;
  if (l.queued) std::erase(ready_, &l);
  CopyOutcome outcome = l.failure
                            ? CopyOutcome(Err{l.failure})
                            : CopyOutcome(CopyCounts{l.flow[0].moved, l.flow[1].moved, l.expired});
  // Freed after the turn: events fetched with it may still be waiting in this one. The room
  // was made when the link started.
  ended_.push_back(&l);
  deliver(std::move(l.completion), std::move(outcome));
}

// A failed copy must not reach either peer as a whole stream, so both sockets close with a
// reset. What was read from the side that failed goes on to the other side first, as far as
// that side takes it now: one pass over the parked buffer or the pipe, without a wait, since
// that side may never read again. Bytes it has no room for are dropped with the reset, which
// drops those still queued in its socket as well.
void RelayEngine::abort_sides(Link& l) {
  if (l.failed_side != kNoSide) pass_on_held(l, l.flow[l.failed_side]);
  (void)platform::reset_on_close(l.socket[kDown]);
  if (l.has_up) (void)platform::reset_on_close(l.socket[kUp]);
}

// Held bytes of a flow not under way are parked or in its pipe, never in the scratch buffer.
void RelayEngine::pass_on_held(Link& l, Flow& f) {
  while (f.held > 0) {
    auto put = write(l, f);
    if (!put || *put == 0) return;
    f.moved += *put;
    if (l.completion && l.completion->tallies) l.completion->tallies->bytes[f.from].add(*put);
    f.held -= *put;
    f.offset += *put;
  }
}

void RelayEngine::free_links() {
  while (Link* l = links_) {
    links_ = l->next;
    close_handles(*l);
    l->completion.reset();
    delete l;
  }
  ready_.clear();
  for (Link* l : ended_) delete l;
  ended_.clear();
}

}  // namespace vantor::proxy

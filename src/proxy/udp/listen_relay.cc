#include "proxy/udp/listen_relay.h"

#include <asio/post.hpp>
#include <optional>
#include <utility>

#include "logging/log.h"
#include "proxy/address.h"
#include "proxy/error.h"
#include "proxy/lookup/resolve.h"
#include "proxy/spawn.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy::udp {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";
// Datagrams one socket hands on before the others of its thread get their turn.
constexpr std::size_t kBudget = 64;

std::string text_of(const ClientAddress& a) { return to_text(Endpoint(a.address(), a.port())); }

bool send_buffer_full(platform::OsError e) {
  return platform::would_block(e) || platform::out_of_resources(e);
}

}  // namespace

struct ListenRelay::Session {
  Session(ClientAddress from, platform::DatagramDestination to, std::shared_ptr<const Target> t,
          const asio::any_io_executor& ex)
      : client(from), local(to), target(std::move(t)), upstream(ex) {}

  ClientAddress client;
  platform::DatagramDestination local;  // where the client sent to: its replies come from there
  std::shared_ptr<const Target> target;
  Socket upstream;
  SessionTable<SessionPtr>::Handle entry{};
  // The session's way through the entry's upstreams: the one it is on, and its live count.
  std::optional<Failover> failover;
  bool ready = false;  // the upstream socket is connected
  bool ended = false;
  bool answered = false;  // a datagram came back from the upstream
  bool lookup = false;    // the first datagram is held for a name lookup
  std::string held;       // the first datagram, while the upstream's name is looked up
  // Where receives wait in the system: the upstream socket's receive and its buffer.
  struct Waiting {
    platform::ReceiveSlot slot;
    char data[kDatagramRoom];
  };
  std::unique_ptr<Waiting> waiting;
  std::uint64_t up_datagrams = 0, up_bytes = 0, down_datagrams = 0, down_bytes = 0;
};

ListenRelay::ListenRelay(Socket listen, std::shared_ptr<ForwarderControl> control,
                         BlockingPool* pool, Limits limits, std::shared_ptr<Counters> counters)
    : listen_(std::move(listen)),
      control_(std::move(control)),
      pool_(pool),
      limits_(limits),
      counters_(std::move(counters)),
      table_(limits.max_sessions),
      idle_timer_(listen_.get_executor()),
      batch_buffer_(new char[kBatch * kDatagramRoom]) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    slots_[i].data = batch_buffer_.get() + i * kDatagramRoom;
    slots_[i].room = kDatagramRoom;
    slots_[i].from = senders_[i].data();
    slots_[i].from_room = senders_[i].capacity();
  }
  // The first of the batch's buffers, which no receive without waiting uses meanwhile.
  waiting_.datagram = slots_[0];
  waiting_.destinations = true;
}

void ListenRelay::start() {
  std::error_code ignored;
  listen_.non_blocking(true, ignored);
  wait_listen();
}

void ListenRelay::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  listen_.close(ignored);
  idle_timer_.cancel();
  while (auto h = table_.oldest()) end_session((*h)->session, "stopped");
}

void ListenRelay::wait_listen() {
  if (platform::receives_wait_in_system()) {
    auto slot = std::shared_ptr<platform::ReceiveSlot>(shared_from_this(), &waiting_);
    return platform::start_receive(listen_, std::move(slot), receiver());
  }
  listen_.async_wait(Socket::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (!ec && !self->closed_) self->read_listen();
  });
}

// Reads until the socket has nothing left, so that the next wait reports new datagrams only.
void ListenRelay::read_listen() {
  for (std::size_t i = 0; i < kBudget && !closed_; ++i) {
    auto native = static_cast<platform::NativeSocket>(listen_.native_handle());
    auto got = platform::receive_datagrams(native, slots_);
    if (!got) {
      if (platform::would_block(got.error())) return wait_listen();
      // An ICMP report about a client that went away (where the system still gives one) or any
      // other failure concerns that datagram only: the socket serves the others on.
      add(counters_->dropped_of(Drop::receive_failed));
      continue;
    }
    forward_batch(*got);
  }
  if (closed_) return;
  asio::post(listen_.get_executor(), [self = shared_from_this()] {
    if (!self->closed_) self->read_listen();
  });
}

// Consecutive datagrams of one client leave in one call. A run ends where another client's
// datagram comes, before that one can start a session, which may end the run's one for room.
void ListenRelay::forward_batch(std::size_t count) {
  SessionPtr run;
  std::size_t begin = 0;
  for (std::size_t k = 0; k < count && !closed_; ++k) {
    platform::DatagramSlot& slot = slots_[k];
    senders_[k].resize(slot.from_length);
    outgoing_[k] = {slot.data, slot.size};
    if (run && run->client == senders_[k]) continue;
    if (run) send_up(run, {outgoing_.data() + begin, k - begin});
    run = session_for(senders_[k], slot.to, {slot.data, slot.size});
    begin = k;
  }
  if (run && !closed_) send_up(run, {outgoing_.data() + begin, count - begin});
}

ListenRelay::SessionPtr ListenRelay::session_for(const ClientAddress& from,
                                                 const platform::DatagramDestination& to,
                                                 std::span<const char> data) {
  if (auto h = table_.find(from)) {
    table_.touch(*h, Clock::now());
    return (*h)->session;
  }
  auto target = control_->target();
  if (!admits(*target->policy, from.address())) {
    add(counters_->dropped_of(Drop::not_admitted));
    if (logging::enabled(logging::Level::Debug)) {
      logging::log(logging::Level::Debug, kTarget, target->span,
                   "Downstream {} refused by the allow and deny lists of {}", text_of(from),
                   target->route->listen_text);
    }
    return nullptr;
  }
  if (table_.full()) end_session((*table_.oldest())->session, "session limit");
  SessionPtr session = start_session(from, to, std::move(target), data);
  // A session whose upstream is still looked up holds its first datagram until it is known.
  if (session->ready || session->ended) return session;
  return nullptr;
}

ListenRelay::SessionPtr ListenRelay::start_session(const ClientAddress& from,
                                                   const platform::DatagramDestination& to,
                                                   std::shared_ptr<const Target> target,
                                                   std::span<const char> first) {
  auto session = std::make_shared<Session>(from, to, std::move(target), listen_.get_executor());
  session->entry = table_.add(from, session, Clock::now());
  add(counters_->sessions_active);
  add(counters_->sessions_total);
  arm_idle_timer();
  session->failover.emplace(*session->target->route->upstreams,
                            Endpoint(from.address(), from.port()));
  connect_next(session, first);
  return session;
}

// Tries the session's upstreams, each chosen by the group's rule, until a socket connects to
// one. A host name is looked up first, and the first datagram is held meanwhile.
void ListenRelay::connect_next(const SessionPtr& session, std::span<const char> first,
                               std::error_code last) {
  while (session->failover->next() != nullptr) {
    const UpstreamGroup::Member& member = *session->failover->current();
    if (!member.numeric) {
      if (!session->lookup) session->held.assign(first.data(), first.size());
      session->lookup = true;
      spawn(listen_.get_executor(),
            resolve_upstream(shared_from_this(), session, member.spec.address),
            session->target->span);
      return;
    }
    last = connect_upstream(session, {member.numeric->address(), member.numeric->port()});
    if (!last) return;
    session->failover->failed(last, session->target->span);
  }
  end_session(session, error_text(last));
}

asio::awaitable<void> resolve_upstream(std::shared_ptr<ListenRelay> self,
                                       ListenRelay::SessionPtr session, std::string address) {
  auto op = resolve(address, *self->pool_);
  Lookup found = co_await std::move(op);
  if (session->ended) co_return;
  std::error_code last = found ? std::error_code() : found.error();
  if (found) {
    for (const Endpoint& e : *found) {
      last = self->connect_upstream(session, {e.address(), e.port()});
      if (!last) break;
    }
  }
  if (!session->ready) {
    session->failover->failed(last, session->target->span);
    // The next upstream may take the held datagram now, or after a lookup of its own.
    self->connect_next(session, {}, last);
    if (!session->ready || session->ended) co_return;
  }
  std::string first = std::move(session->held);
  const platform::OutgoingDatagram held[] = {{first.data(), first.size()}};
  self->send_up(session, held);
}

// Connecting a datagram socket only fixes its peer; it fails for an address the machine cannot
// reach at all, and then the next address or upstream is tried.
std::error_code ListenRelay::connect_upstream(const SessionPtr& session,
                                              const asio::ip::udp::endpoint& upstream) {
  std::error_code ec;
  Socket& s = session->upstream;
  if (s.is_open()) s.close(ec);
  s.open(upstream.protocol(), ec);
  if (!ec) {
    auto native = static_cast<platform::NativeSocket>(s.native_handle());
    auto set = platform::prepare_datagram_socket(native, upstream.address().is_v6(), false);
    // The upstream's port-unreachable reports end the session and count against the upstream.
    if (set) set = platform::keep_peer_refusals(native);
    if (!set) ec = os_error(set.error());
  }
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.connect(upstream, ec);
  if (ec) return ec;
  session->ready = true;
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, session->target->span,
                 "Session {} -> {} started, upstream {}", text_of(session->client),
                 session->target->route->listen_text,
                 to_text(Endpoint(upstream.address(), upstream.port())));
  }
  wait_upstream(session);
  return {};
}

void ListenRelay::send_up(const SessionPtr& session,
                          std::span<const platform::OutgoingDatagram> run) {
  if (!session->ready || session->ended) {
    add(counters_->dropped_of(Drop::no_upstream), run.size());
    return;
  }
  auto native = static_cast<platform::NativeSocket>(session->upstream.native_handle());
  // A refusal reported by an earlier datagram's ICMP reply, or a socket that cannot send at
  // all: the upstream is gone for this session.
  RunOutcome out = send_run(
      run, [native](auto rest) { return platform::send_datagrams(native, rest); },
      [](platform::OsError e) { return send_buffer_full(e) ? Failure::full : Failure::all; });
  session->up_datagrams += out.sent;
  session->up_bytes += out.sent_bytes;
  count_run(out, Direction::to_upstream);
  if (out.ended_by) upstream_failed(session, os_error(*out.ended_by));
}

void ListenRelay::wait_upstream(const SessionPtr& session) {
  if (platform::receives_wait_in_system()) return receive_upstream(session);
  session->upstream.async_wait(Socket::wait_read,
                               [self = shared_from_this(), session](std::error_code ec) {
                                 if (ec || session->ended || self->closed_) return;
                                 self->read_upstream(session);
                               });
}

void ListenRelay::read_upstream(const SessionPtr& session) {
  auto native = static_cast<platform::NativeSocket>(session->upstream.native_handle());
  for (std::size_t handed = 0; handed < kBudget;) {
    auto got = platform::receive_datagrams(native, slots_);
    if (!got) {
      if (platform::would_block(got.error())) return wait_upstream(session);
      return upstream_failed(session, os_error(got.error()));
    }
    table_.touch(session->entry, Clock::now());
    if (!session->answered) upstream_answered(*session);
    send_down(*session, *got);
    if (closed_) return;
    handed += *got;
  }
  asio::post(listen_.get_executor(), [self = shared_from_this(), session] {
    if (!session->ended && !self->closed_) self->read_upstream(session);
  });
}

// Every reply of the batch goes to the one client, so all of it leaves in one call; a reply
// that fails alone leaves the others to go.
void ListenRelay::send_down(Session& session, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    outgoing_[i] = {slots_[i].data, slots_[i].size, session.client.data(), session.client.size(),
                    &session.local};
  }
  send_down(session, std::span<const platform::OutgoingDatagram>(outgoing_.data(), count));
}

void ListenRelay::send_down(Session& session, std::span<const platform::OutgoingDatagram> run) {
  auto native = static_cast<platform::NativeSocket>(listen_.native_handle());
  RunOutcome out = send_run(
      run, [native](auto rest) { return platform::send_datagrams(native, rest); },
      [](platform::OsError e) { return send_buffer_full(e) ? Failure::full : Failure::this_one; });
  session.down_datagrams += out.sent;
  session.down_bytes += out.sent_bytes;
  count_run(out, Direction::to_client);
}

std::shared_ptr<platform::DatagramReceiver> ListenRelay::receiver() {
  auto self = shared_from_this();
  auto* as_receiver = static_cast<platform::DatagramReceiver*>(self.get());
  return {std::move(self), as_receiver};
}

// The session's buffer is made with its first receive: a session whose upstream is still looked
// up has none yet.
void ListenRelay::receive_upstream(const SessionPtr& session) {
  if (!session->waiting) {
    session->waiting.reset(new Session::Waiting);
    platform::ReceiveSlot& slot = session->waiting->slot;
    slot.datagram.data = session->waiting->data;
    slot.datagram.room = kDatagramRoom;
    slot.owner = session.get();
  }
  platform::start_receive(session->upstream,
                          std::shared_ptr<platform::ReceiveSlot>(session, &session->waiting->slot),
                          receiver());
}

void ListenRelay::received(std::shared_ptr<platform::ReceiveSlot> slot,
                           Result<void, platform::OsError> outcome) {
  if (slot->owner == nullptr) return listen_received(std::move(slot), outcome);
  // The slot's pointer holds its session.
  auto* owner = static_cast<Session*>(slot->owner);
  upstream_received(SessionPtr(std::move(slot), owner), outcome);
}

// One datagram came with the wait, into the batch's first buffer; those behind it are taken
// without waiting, and the last receive, finding none, waits again.
void ListenRelay::listen_received(std::shared_ptr<platform::ReceiveSlot> slot,
                                  Result<void, platform::OsError> outcome) {
  if (closed_) return;
  if (outcome) {
    const platform::DatagramSlot& d = slot->datagram;
    slots_[0].size = d.size;
    slots_[0].from_length = d.from_length;
    slots_[0].to = d.to;
    forward_batch(1);
    if (closed_) return;
  } else {
    // As for a receive taken after a readiness wait: that datagram only.
    add(counters_->dropped_of(Drop::receive_failed));
  }
  slot.reset();
  read_listen();
}

void ListenRelay::upstream_received(const SessionPtr& session,
                                    Result<void, platform::OsError> outcome) {
  if (session->ended || closed_) return;
  if (!outcome) return upstream_failed(session, os_error(outcome.error()));
  table_.touch(session->entry, Clock::now());
  if (!session->answered) upstream_answered(*session);
  const platform::DatagramSlot& d = session->waiting->slot.datagram;
  const platform::OutgoingDatagram reply[] = {
      {d.data, d.size, session->client.data(), session->client.size(), &session->local}};
  send_down(*session, reply);
  if (closed_ || session->ended) return;
  // As on the listening socket: those behind it without waiting, then a wait again.
  read_upstream(session);
}

// A port-unreachable report counts against the upstream as a refused connect does for a TCP
// entry: enough of them take it out for new sessions.
void ListenRelay::upstream_failed(const SessionPtr& session, const std::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
      platform::peer_refused(platform::OsError{ec.value()})) {
    session->failover->failed(ec, session->target->span);
  }
  end_session(session, error_text(ec));
}

// A reply shows the upstream there: one that was out is back.
void ListenRelay::upstream_answered(Session& session) {
  session.answered = true;
  session.failover->connected(session.target->span);
}

void ListenRelay::count_run(const RunOutcome& out, Direction d) {
  add(counters_->datagrams_of(d), out.sent);
  add(counters_->bytes_of(d), out.sent_bytes);
  if (out.full > 0) add(counters_->dropped_of(Drop::send_buffer_full), out.full);
  if (out.failed > 0) add(counters_->dropped_of(Drop::send_failed), out.failed);
  if (out.abandoned > 0) add(counters_->dropped_of(Drop::no_upstream), out.abandoned);
}

void ListenRelay::end_session(SessionPtr session, std::string_view why) {
  if (session->ended) return;
  session->ended = true;
  table_.take(session->entry);
  std::error_code ignored;
  session->upstream.close(ignored);
  subtract(counters_->sessions_active);
  const UpstreamGroup::Member* upstream =
      session->failover ? session->failover->current() : nullptr;
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, session->target->span,
                 "Session {} -> {} -> {} ended ({}): {} datagrams ({} bytes) to upstream, {} "
                 "datagrams ({} bytes) to client",
                 text_of(session->client), session->target->route->listen_text,
                 upstream ? upstream->spec.address : session->target->route->connect, why,
                 session->up_datagrams, session->up_bytes, session->down_datagrams,
                 session->down_bytes);
  }
  if (session->failover) session->failover->leave();
}

// One timer for the whole table, set for the session idle the longest: datagrams only move
// sessions in the table, and the timer, when it fires early, sets itself again.
void ListenRelay::arm_idle_timer() {
  if (timer_armed_ || closed_) return;
  auto next = table_.next_expiry(limits_.timeout);
  if (!next) return;
  timer_armed_ = true;
  idle_timer_.expires_at(*next);
  idle_timer_.async_wait([self = shared_from_this()](std::error_code) {
    self->timer_armed_ = false;
    if (!self->closed_) self->end_idle_sessions();
  });
}

void ListenRelay::end_idle_sessions() {
  const auto now = Clock::now();
  while (auto h = table_.expired(now, limits_.timeout)) end_session((*h)->session, "idle");
  arm_idle_timer();
}

}  // namespace vantor::proxy::udp

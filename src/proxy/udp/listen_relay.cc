#include "proxy/udp/listen_relay.h"

#include <asio/post.hpp>
#include <utility>

#include "logging/log.h"
#include "proxy/address.h"
#include "proxy/error.h"
#include "proxy/lookup/resolve.h"
#include "proxy/spawn.h"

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
  bool ready = false;  // the upstream socket is connected
  bool ended = false;
  std::string held;  // the first datagram, while the upstream's name is looked up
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
  if (auto numeric = parse_socket_address(session->target->route->connect)) {
    connect_upstream(session, {numeric->address(), numeric->port()});
    return session;
  }
  session->held.assign(first.data(), first.size());
  spawn(listen_.get_executor(), resolve_upstream(shared_from_this(), session),
        session->target->span);
  return session;
}

asio::awaitable<void> resolve_upstream(std::shared_ptr<ListenRelay> self,
                                       ListenRelay::SessionPtr session) {
  auto op = resolve(session->target->route->connect, *self->pool_);
  Lookup found = co_await std::move(op);
  if (session->ended) co_return;
  if (!found) co_return self->end_session(session, error_text(found.error()));
  for (const Endpoint& e : *found) {
    if (self->connect_upstream(session, {e.address(), e.port()})) break;
  }
  if (!session->ready) co_return;
  std::string first = std::move(session->held);
  const platform::OutgoingDatagram held[] = {{first.data(), first.size()}};
  self->send_up(session, held);
}

// Connecting a datagram socket only fixes its peer; it fails for an address the machine cannot
// reach at all, and then the next address is tried.
bool ListenRelay::connect_upstream(const SessionPtr& session,
                                   const asio::ip::udp::endpoint& upstream) {
  std::error_code ec;
  Socket& s = session->upstream;
  if (s.is_open()) s.close(ec);
  s.open(upstream.protocol(), ec);
  if (!ec) {
    auto native = static_cast<platform::NativeSocket>(s.native_handle());
    if (auto set = platform::prepare_datagram_socket(native, upstream.address().is_v6(), false);
        !set) {
      ec = os_error(set.error());
    }
  }
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.connect(upstream, ec);
  if (ec) {
    end_session(session, error_text(ec));
    return false;
  }
  session->ready = true;
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, session->target->span,
                 "Session {} -> {} started, upstream {}", text_of(session->client),
                 session->target->route->listen_text,
                 to_text(Endpoint(upstream.address(), upstream.port())));
  }
  wait_upstream(session);
  return true;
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
  if (out.ended_by) end_session(session, error_text(os_error(*out.ended_by)));
}

void ListenRelay::wait_upstream(const SessionPtr& session) {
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
      return end_session(session, error_text(os_error(got.error())));
    }
    table_.touch(session->entry, Clock::now());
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
  auto native = static_cast<platform::NativeSocket>(listen_.native_handle());
  RunOutcome out = send_run(
      std::span<const platform::OutgoingDatagram>(outgoing_.data(), count),
      [native](auto rest) { return platform::send_datagrams(native, rest); },
      [](platform::OsError e) { return send_buffer_full(e) ? Failure::full : Failure::this_one; });
  session.down_datagrams += out.sent;
  session.down_bytes += out.sent_bytes;
  count_run(out, Direction::to_client);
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
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, session->target->span,
                 "Session {} -> {} -> {} ended ({}): {} datagrams ({} bytes) to upstream, {} "
                 "datagrams ({} bytes) to client",
                 text_of(session->client), session->target->route->listen_text,
                 session->target->route->connect, why, session->up_datagrams, session->up_bytes,
                 session->down_datagrams, session->down_bytes);
  }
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

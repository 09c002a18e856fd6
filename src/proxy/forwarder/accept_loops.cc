// The run time's accept loops: one per listening socket, or per copy of it where every worker
// accepts from a copy of its own, each starting the relay of every client it admits; and the
// clients already queued on a socket that is being closed, served before it closes.
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <tuple>

#include "platform/sockets.h"
#include "proxy/accept_pause.h"
#include "proxy/error.h"
#include "proxy/forwarder/accepting.h"
#include "proxy/forwarder/behind_balancer.h"
#include "proxy/relay/relay.h"
#include "proxy/spawn.h"

namespace vantor::proxy::forwarder {
namespace {

// Clients a listening socket that is being closed serves before it closes: its queue holds no
// more than the backlog, and beyond that new clients are still coming in.
constexpr std::size_t kQueuedLimit = 4 * kBacklog;

// Closes a client that `target` does not serve, before anything else is done for it; true when
// it was closed.
bool refuse_unlisted(Socket& connection, const Endpoint& peer, const Target& target) {
  if (admitted(peer, target)) return false;
  std::error_code ignored;
  connection.close(ignored);
  return true;
}

// Waits until `gate` may have room again.
asio::awaitable<void> wait_open(ConnectionGate& gate) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex, Timer::time_point::max());
  // The wake comes from whichever thread ends a connection: the timer is cancelled on its own.
  const auto id = gate.when_open([weak = std::weak_ptr<Timer>(timer), ex] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  struct Forget {
    ConnectionGate& gate;
    std::uint64_t id;
    ~Forget() { gate.forget(id); }
  } forget{gate, id};
  co_await timer->async_wait();
}

// Starts the relay of a client that the run time accepted, on its socket's executor.
// `place` is the client's in its entry's gate, held until its relay ends.
void serve(Socket connection, const Endpoint& peer, const std::shared_ptr<const Target>& target,
           const Accepting& with, GatePlace place) {
  if (refuse_unlisted(connection, peer, *target)) return;
  log_accepted(peer, *target);
  if (auto ec = set_no_delay(connection)) log_no_delay_failure(ec, *target);
  auto handler = logging::Span::make("handler", {}, target->span);
  auto executor = connection.get_executor();
  if (target->policy->proxy_senders) {
    return spawn(executor,
                 holding(std::move(place), relay_behind_balancer(std::move(connection), peer,
                                                                 target, with.pool, handler)),
                 handler);
  }
  spawn(executor,
        holding(std::move(place),
                relay_connection(std::move(connection), peer, target->route, with.pool, handler)),
        handler);
}

// Serves a client taken from the queue of a socket that is being closed, beyond the entry's
// limit if need be: the closing would otherwise turn it into a reset.
void serve_queued(Socket connection, const Endpoint& peer,
                  const std::shared_ptr<const Target>& target, const Accepting& with,
                  AcceptPause& paused) {
  paused.accepted();
  GatePlace place;
  if (with.gate) {
    with.gate->enter_beyond();
    place = GatePlace(with.gate);
  }
  serve(std::move(connection), peer, target, with, std::move(place));
}

// Closing a listening socket resets the clients in its queue, who have done their handshake
// and may have sent data already: they are served first, like any other, waiting in the
// socket's pauses while descriptors are short (at most kLongestQueueWait), and once more a
// moment after the queue was first found empty; then it closes, and `done` is called. They are
// taken even while the entry holds max_connections, which the closing would turn into resets. Where
// the system cannot refuse new clients, they may still come meanwhile: the taking is bounded.
asio::awaitable<void> close_after_queue(std::shared_ptr<Acceptor> acceptor, Accepting with,
                                        std::vector<asio::any_io_executor> workers,
                                        std::function<void()> done) {
  auto own = co_await asio::this_coro::executor;
  const std::shared_ptr<AcceptPause> paused = with.control->target()->route->pause;
  const auto since = AcceptPause::Clock::now();
  (void)platform::refuse_new_handshakes(
      static_cast<platform::NativeSocket>(acceptor->native_handle()));
  bool looked_again = false;
  for (std::size_t n = 0; n < kQueuedLimit; ++n) {
    Socket connection(workers.empty() ? asio::any_io_executor(asio::make_strand(own))
                                      : workers[n % workers.size()]);
    Endpoint peer;
    std::error_code ec;
    // The socket is non-blocking: an empty queue is "would block".
    acceptor->accept(connection, peer, ec);
    auto target = with.control->target();
    if (!ec) {
      serve_queued(std::move(connection), peer, target, with, *paused);
      continue;
    }
    if (client_left_before_accept(ec)) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (looked_again) break;
      // Handshakes under way as new ones were refused end in the queue a moment later.
      looked_again = true;
      Timer grace(own, kFirstAcceptPause);
      co_await grace.async_wait();
      continue;
    }
    log_accept_failure(ec, *target);
    const auto now = AcceptPause::Clock::now();
    if (!is_resource_shortage(ec) || now - since >= kLongestQueueWait) break;
    Timer pause(own, paused->start(now));
    co_await pause.async_wait();
  }
  std::error_code ignored;
  acceptor->close(ignored);
  done();
}

// How a turn of an accept loop goes on after its waits.
enum class Turn { accept, again, stopped };

// Waits out the socket's pause and, while the entry holds its limit, for room in its gate (the
// clients wait in the socket's queue meanwhile): `accept` with a place in the gate taken,
// `again` after a wait for the gate, `stopped` when the forwarder was stopped meanwhile.
asio::awaitable<Turn> wait_to_accept(const Accepting& with, AcceptPause& paused) {
  if (auto left = paused.left(AcceptPause::Clock::now()); left.count() > 0) {
    Timer pause(co_await asio::this_coro::executor, left);
    co_await pause.async_wait();
    if (with.control->stopped()) co_return Turn::stopped;
  }
  if (with.gate && !with.gate->try_enter()) {
    co_await wait_open(*with.gate);
    co_return with.control->stopped() ? Turn::stopped : Turn::again;
  }
  co_return Turn::accept;
}

// After an accept that failed: nothing for a client that left before it; otherwise the failure
// is logged and the socket's pause waited out.
asio::awaitable<void> after_failed_accept(const std::error_code& err, const Accepting& with,
                                          AcceptPause& paused) {
  if (client_left_before_accept(err)) co_return;
  log_accept_failure(err, *with.control->target());
  Timer pause(co_await asio::this_coro::executor, paused.start(AcceptPause::Clock::now()));
  co_await pause.async_wait();
}

}  // namespace

ForwarderControl::Closer closer_of(const std::shared_ptr<Acceptor>& acceptor, const Accepting& with,
                                   std::vector<asio::any_io_executor> workers) {
  return [weak = std::weak_ptr<Acceptor>(acceptor),
          control = std::weak_ptr<ForwarderControl>(with.control), pool = with.pool,
          gate = with.gate, workers = std::move(workers)](std::function<void()> done) {
    auto alive = weak.lock();
    auto stopping = control.lock();
    if (!alive || !stopping) return done();
    auto executor = alive->get_executor();
    spawn(executor, close_after_queue(std::move(alive), Accepting{std::move(stopping), pool, gate},
                                      workers, std::move(done)));
  };
}

asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Accepting with,
                                  std::vector<asio::any_io_executor> workers) {
  auto own = co_await asio::this_coro::executor;
  // The socket's, shared with every loop on it and with its clients (see accept_pause.h).
  const std::shared_ptr<AcceptPause> paused = with.control->target()->route->pause;
  std::size_t turn = 0;
  for (;;) {
    auto waiting = wait_to_accept(with, *paused);
    const Turn next = co_await std::move(waiting);
    if (next == Turn::stopped) co_return;
    if (next == Turn::again) continue;
    GatePlace place(with.gate);
    Socket connection(workers.empty() ? asio::any_io_executor(asio::make_strand(own))
                                      : workers[turn++ % workers.size()]);
    Endpoint peer;
    std::error_code err;
    if (with.gate && with.gate->limited()) {
      // After a wait the queue is looked at without waiting: a client there waited for the
      // limit, and none there means the entry is clear of it.
      acceptor->accept(connection, peer, err);
      if (err == asio::error::would_block || err == asio::error::try_again) {
        place.queue_empty();
        continue;
      }
    } else {
      std::tie(err) = co_await acceptor->async_accept(connection, peer);
    }
    if (err) {
      place.drop();
      if (with.control->stopped()) co_return;
      auto pausing = after_failed_accept(err, with, *paused);
      co_await std::move(pausing);
      continue;
    }
    // Read once per client: the connection keeps this target whatever a reload does later.
    auto target = with.control->target();
    paused->accepted();
    if (with.gate) with.gate->taken();
    serve(std::move(connection), peer, target, with, std::move(place));
  }
}

std::optional<std::vector<asio::any_io_executor>> accept_on_copies(
    const std::shared_ptr<Acceptor>& listening, const Accepting& with,
    const std::vector<asio::any_io_executor>& workers, const Endpoint& listen,
    const logging::Span& span) {
  std::vector<asio::any_io_executor> own_workers{workers.front()};
  for (std::size_t i = 1; i < workers.size(); ++i) {
    auto copy =
        platform::share_listener(static_cast<platform::NativeSocket>(listening->native_handle()));
    if (!copy) return workers;
    auto other = std::make_shared<Acceptor>(workers[i]);
    std::error_code ec;
    other->assign(listen.protocol(), static_cast<Acceptor::native_handle_type>(*copy), ec);
    if (ec) {
      platform::close_socket(*copy);
      return workers;
    }
    if (!with.control->add_listener(closer_of(other, with, {workers[i]}))) return std::nullopt;
    spawn(workers[i], accept_loop(std::move(other), with, {workers[i]}), span);
  }
  return own_workers;
}

}  // namespace vantor::proxy::forwarder

#include "proxy/forwarder/forwarder.h"

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <tuple>

#include "platform/sockets.h"
#include "proxy/accept_pause.h"
#include "proxy/error.h"
#include "proxy/forwarder/accepting.h"
#include "proxy/forwarder/behind_balancer.h"
#include "proxy/relay/relay.h"
#include "proxy/spawn.h"

namespace vantor::proxy {
namespace forwarder {

bool admitted(const Endpoint& peer, const Target& target) {
  if (target.policy->proxy_senders) return listed_balancer(peer, target);
  return serves(peer, target);
}

// A refusal is logged at DEBUG: every probe of a scan is refused, and at INFO or above they
// would bury the lines that matter.
bool serves(const Endpoint& peer, const Target& target) {
  if (admits(*target.policy, peer.address())) return true;
  target.refusals->add(Refusal::denied);
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, target.span,
                 "Downstream {} refused by the allow and deny lists of {}", to_text(peer),
                 target.route->listen_text);
  }
  return false;
}

// The peer's text is made only for a line that is written: a suppressed line costs nothing.
// Behind a balancer the line waits for the header, which names the client.
void log_accepted(const Endpoint& peer, const Target& target) {
  if (target.policy->proxy_senders) return;
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, target.span, "Downstream {} connected to {}",
                 to_text(peer), target.route->listen_text);
  }
}

void log_no_delay_failure(const std::error_code& ec, const Target& target) {
  logging::log(logging::Level::Warn, kTarget, target.span,
               "Failed to set TCP_NODELAY on downstream connection: {}", error_text(ec));
}

void log_accept_failure(const std::error_code& ec, const Target& target) {
  if (is_resource_shortage(ec)) count_accept_pause(target.route->meters);
  logging::log(logging::Level::Error, kTarget, target.span,
               "{} -> {}: Could not accept connection: {}", target.route->listen_text,
               target.route->connect, error_text(ec));
}

}  // namespace forwarder

using namespace forwarder;

namespace {

constexpr int kBacklog = 1024;
// Clients a listening socket that is being closed serves before it closes: its queue holds no
// more than the backlog, and beyond that new clients are still coming in.
constexpr std::size_t kQueuedLimit = 4 * kBacklog;
// How long stop() waits for the accept loops' executors to close their sockets: they are event
// loops that never block, so only a run time that is shutting down takes that long.
constexpr std::chrono::seconds kStopWait{10};

// Opened step by step: Asio's convenience constructor would also set the address-reuse option,
// which lets a second forwarder bind an address that is already taken.
Result<Acceptor, std::error_code> listen_on(const asio::any_io_executor& ex, const Endpoint& at) {
  Acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) {
    // A restart must not be refused its address while connections of the last run wait out
    // TIME_WAIT on it, and no other program may take the address or a part of it meanwhile.
    auto native = static_cast<platform::NativeSocket>(acceptor.native_handle());
    if (auto set = platform::prepare_listener(native); !set) ec = os_error(set.error());
  }
  if (!ec) {
    // Accepted connections inherit it, so that urgent data a client sends before its copy
    // starts stays in the stream too. Should it be refused, the copy still asks once more.
    std::error_code ignored;
    acceptor.set_option(asio::socket_base::out_of_band_inline(true), ignored);
  }
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return Err{ec};
  return acceptor;
}

// Counts the closes that stop() waits for.
class Countdown {
 public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t left_;
};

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
      paused->accepted();
      GatePlace place;
      if (with.gate) {
        with.gate->enter_beyond();
        place = GatePlace(with.gate);
      }
      serve(std::move(connection), peer, target, with, std::move(place));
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

// The closer of `acceptor` for its forwarder's control, whose clients are relayed as `pool` and
// `workers` say. It holds the socket weakly: the accept loop alone owns it, and the run time
// still decides where and when it is destroyed. It holds the control weakly too, which holds
// the closer until it is called.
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

// Accepts on `acceptor` until its forwarder is stopped, starting a relay task for each
// connection on the next of `workers` in turn (each run by one thread, which serialises a
// connection's work by itself), or, when there are none, on a strand of its own.
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Accepting with,
                                  std::vector<asio::any_io_executor> workers) {
  auto own = co_await asio::this_coro::executor;
  // The socket's, shared with every loop on it and with its clients (see accept_pause.h).
  const std::shared_ptr<AcceptPause> paused = with.control->target()->route->pause;
  std::size_t turn = 0;
  for (;;) {
    if (auto left = paused->left(AcceptPause::Clock::now()); left.count() > 0) {
      Timer pause(own, left);
      co_await pause.async_wait();
      if (with.control->stopped()) co_return;
    }
    // While the entry holds its limit, clients wait in the socket's queue.
    if (with.gate && !with.gate->try_enter()) {
      co_await wait_open(*with.gate);
      if (with.control->stopped()) co_return;
      continue;
    }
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
    if (err) place.drop();
    if (err && with.control->stopped()) co_return;
    // Read once per client: the connection keeps this target whatever a reload does later.
    auto target = with.control->target();
    if (err) {
      if (client_left_before_accept(err)) continue;
      log_accept_failure(err, *target);
      Timer pause(own, paused->start(AcceptPause::Clock::now()));
      co_await pause.async_wait();
      continue;
    }
    paused->accepted();
    if (with.gate) with.gate->taken();
    serve(std::move(connection), peer, target, with, std::move(place));
  }
}

// Runs one forwarder, owning it for as long as it runs.
asio::awaitable<void> run_owned(Tcp forwarder) { co_await forwarder.run(); }

}  // namespace

// The place lives in the frame, as a parameter, until the relay has ended.
asio::awaitable<void> forwarder::holding([[maybe_unused]] GatePlace place,
                                         asio::awaitable<void> relay) {
  co_await std::move(relay);
}

// The target of a forwarder of `listen` whose clients go to `connect` under `policy`, with
// `limits`. `pause` is that of the forwarder's listening socket. Its refused clients count to the
// entry's meter when there is one, else to `before` (the counts of its last target; none for a
// new forwarder), so that a reload loses none.
Target make_target(const Endpoint& listen, const std::string& connect, const ClientPolicy& policy,
                   std::shared_ptr<UpstreamGroup> upstreams, std::shared_ptr<AcceptPause> pause,
                   RouteMeters meters, std::string_view span_name,
                   std::shared_ptr<RefusalCounts> before, const ConnectionLimits& limits) {
  std::shared_ptr<RefusalCounts> refusals = std::move(before);
  if (meters.entry) refusals = {meters.entry, &meters.entry->refusals};
  if (!refusals) refusals = std::make_shared<RefusalCounts>();
  auto span = logging::Span::make(span_name, {{"listen", to_text(listen)}, {"connect", connect}});
  if (!upstreams) upstreams = UpstreamGroup::single(to_text(listen), connect);
  auto route = std::make_shared<const Route>(
      Route{listen, to_text(listen), connect, policy.header, std::move(upstreams), std::move(pause),
            std::move(meters), limits.copy, limits.idle_text, limits.half_close_text});
  return Target{std::move(span), std::move(route), std::make_shared<const ClientPolicy>(policy),
                std::move(refusals)};
}

void ForwarderControl::stop() {
  std::vector<Closer> closers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    closers.swap(closers_);
  }
  if (closers.empty()) return;
  auto left = std::make_shared<Countdown>(closers.size());
  for (Closer& close : closers) close([left] { left->done(); });
  left->wait_for(kStopWait);
}

void ForwarderControl::retarget(std::string connect, ClientPolicy policy, ConnectionLimits limits,
                                std::shared_ptr<UpstreamGroup> upstreams, RouteMeters meters) {
  std::lock_guard lock(mu_);
  target_ = std::make_shared<const Target>(
      make_target(target_->route->listen, connect, policy, std::move(upstreams),
                  target_->route->pause, std::move(meters), span_name_, target_->refusals, limits));
}

std::shared_ptr<const Target> ForwarderControl::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

bool ForwarderControl::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool ForwarderControl::add_listener(Closer close, bool confirmed) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  closers_.push_back(std::move(close));
  if (confirmed) listening_ = Listening::yes;
  tried_.notify_all();
  return true;
}

void ForwarderControl::listened() {
  std::lock_guard lock(mu_);
  listening_ = Listening::yes;
  tried_.notify_all();
}

void ForwarderControl::task_ended() {
  std::lock_guard lock(mu_);
  if (listening_ == Listening::trying) listening_ = Listening::never;
  tried_.notify_all();
}

bool ForwarderControl::wait_listening(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  tried_.wait_until(lock, deadline, [this] { return listening_ != Listening::trying; });
  return listening_ != Listening::never;
}

Tcp::Tcp(Endpoint listen, Services services, std::shared_ptr<ForwarderControl> control,
         std::shared_ptr<ConnectionGate> gate)
    : span_(control->target()->span),
      listen_(listen),
      services_(std::move(services)),
      control_(std::move(control)),
      gate_(std::move(gate)) {}

Tcp Tcp::make(Endpoint listen, std::string connect, Services services, ClientPolicy policy,
              ConnectionLimits limits, std::shared_ptr<ConnectionGate> gate,
              std::shared_ptr<UpstreamGroup> upstreams, RouteMeters meters) {
  auto control = std::make_shared<ForwarderControl>(
      make_target(listen, connect, policy, std::move(upstreams), std::make_shared<AcceptPause>(),
                  std::move(meters), "TCP", nullptr, limits));
  return Tcp(listen, std::move(services), std::move(control), std::move(gate));
}

// Events carry the span explicitly, so "entering" it is simply passing span_ to every event.
asio::awaitable<void> Tcp::run() const {
  // Told however the task ends, by an escaped exception or by the run time dropping it too, so
  // that a wait for the forwarder's first socket never outlasts the forwarder.
  struct TellEnd {
    std::shared_ptr<ForwarderControl> control;
    ~TellEnd() { control->task_ended(); }
  } tell_end{control_};
  co_await run_internal();
}

asio::awaitable<void> Tcp::run_internal() const {
  logging::log(logging::Level::Info, kTarget, span_, "Starting");
  auto strand = co_await asio::this_coro::executor;
  if (control_->stopped()) co_return;
  auto acceptor = listen_on(strand, listen_);
  if (!acceptor) {
    logging::log(logging::Level::Error, kTarget, span_, "Failed to start TcpListener: {}",
                 error_text(acceptor.error()));
    co_return;
  }
  // Each socket is handed to the control before any loop accepts from it, so that a stop that
  // comes now closes every one of them, whether or not its loop has started yet.
  auto listening = std::make_shared<Acceptor>(std::move(*acceptor));
  Accepting shared{control_, services_.pool, gate_};
  const auto& workers = services_.connection_io;
  auto forever = std::make_shared<Timer>(strand, Timer::time_point::max());
  if (!workers.empty() && accept_on_engines(*listening, shared, workers, forever)) {
    // The engines accept until the forwarder is stopped, which ends this wait.
    if (!control_->stopped()) co_await forever->async_wait();
    co_return;
  }
  if (!control_->add_listener(closer_of(listening, shared, workers))) co_return;
  if (workers.empty()) {
    // Each connection gets a strand of its own on the shared executor.
    co_await accept_loop(std::move(listening), shared, {});
    co_return;
  }
  // Where the listening socket can be shared, every worker accepts from it on its own, so a
  // connection starts and stays on the thread that accepted it. Elsewhere this loop deals the
  // connections out to the workers in turn.
  std::vector<asio::any_io_executor> own_workers{workers.front()};
  for (std::size_t i = 1; i < workers.size(); ++i) {
    auto copy =
        platform::share_listener(static_cast<platform::NativeSocket>(listening->native_handle()));
    if (!copy) {
      own_workers = workers;
      break;
    }
    auto other = std::make_shared<Acceptor>(workers[i]);
    std::error_code ec;
    other->assign(listen_.protocol(), static_cast<Acceptor::native_handle_type>(*copy), ec);
    if (ec) {
      platform::close_socket(*copy);
      own_workers = workers;
      break;
    }
    if (!control_->add_listener(closer_of(other, shared, {workers[i]}))) co_return;
    spawn(workers[i], accept_loop(std::move(other), shared, {workers[i]}), span_);
  }
  co_await accept_loop(std::move(listening), shared, std::move(own_workers));
}

asio::awaitable<void> run_forwarders(std::vector<Tcp> forwarders) {
  auto strand = co_await asio::this_coro::executor;
  // Completions run on the same strand, so the count needs no lock. The timer never expires;
  // it is only cancelled when the last forwarder completes.
  std::size_t running = forwarders.size();
  Timer all_done(strand, Timer::time_point::max());
  for (Tcp& forwarder : forwarders) {
    auto on_done = [&running, &all_done, span = forwarder.span()](std::exception_ptr e) {
      if (e) log_escaped_exception(e, span);
      if (--running == 0) all_done.cancel();
    };
    asio::co_spawn(strand, run_owned(std::move(forwarder)), asio::bind_executor(strand, on_done));
  }
  forwarders.clear();
  if (running > 0) co_await all_done.async_wait();
}

}  // namespace vantor::proxy

// The relay engines' accepts for a forwarder: the listening socket handed to every worker's
// engine, the connections each one takes relayed on its thread, and a stop that leaves no
// engine on the socket.
#include <asio/post.hpp>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "platform/sockets.h"
#include "proxy/copy/copy.h"
#include "proxy/engine/engine.h"
#include "proxy/error.h"
#include "proxy/forwarder/accepting.h"
#include "proxy/forwarder/behind_balancer.h"
#include "proxy/forwarder/forwarder.h"
#include "proxy/relay/relay.h"
#include "proxy/spawn.h"

namespace vantor::proxy::forwarder {
namespace {

// Whether connections accepted from a listening socket have Nagle's algorithm off already.
// Linux passes the listening socket's setting on; that is checked on the first connection,
// and where it did not happen every connection is set on its own.
enum class NoDelay { unknown, inherited, per_connection };

// Takes the connections that one worker's relay engine accepts for a forwarder and starts
// their relay on that worker.
class WorkerHandOff final : public AcceptSink {
 public:
  WorkerHandOff(Accepting with, asio::any_io_executor worker,
                std::shared_ptr<std::atomic<NoDelay>> no_delay)
      : with_(std::move(with)), worker_(std::move(worker)), no_delay_(std::move(no_delay)) {}

  void accepted(EngineSocket connection, const Endpoint& peer) noexcept override {
    // The engine took a place in the gate for it; it goes back as the connection ends.
    GatePlace place(with_.gate);
    try {
      // Read once per client: the connection keeps this target whatever a reload does later.
      auto target = with_.control->target();
      if (!admitted(peer, *target)) return;  // closed as `connection` goes
      log_accepted(peer, *target);
      set_no_delay(connection, *target);
      auto handler = logging::Span::make("handler", {}, target->span);
      const Way chosen = way_for_accepted(target->route->header != HeaderVersion::none,
                                          target->policy->proxy_senders.has_value(),
                                          target->route->upstreams->tried_at_once());
      if (chosen == Way::to_run_time) {
        return relay_with_header(std::move(connection), peer, target, std::move(handler),
                                 std::move(place));
      }
      spawn(worker_,
            holding(std::move(place), relay_accepted(std::move(connection), peer, target->route,
                                                     with_.pool, handler)),
            handler);
    } catch (...) {
      // Only memory can run out here; the connection closes as it goes.
      failed(asio::error::no_memory);
    }
  }

  ConnectionGate* gate() const noexcept override { return with_.gate.get(); }

  void failed(const std::error_code& ec) noexcept override {
    try {
      log_accept_failure(ec, *with_.control->target());
    } catch (...) {
      // A line that cannot be made for want of memory is lost; accepting goes on.
    }
  }

 private:
  // A header is written, or read, through the run time: the connection becomes one of its
  // sockets, and the copy goes on the engine afterwards.
  void relay_with_header(EngineSocket connection, const Endpoint& peer,
                         const std::shared_ptr<const Target>& target, logging::Span handler,
                         GatePlace place) {
    Socket s(worker_);
    std::error_code ec;
    const platform::NativeSocket handle = connection.release();
    s.assign(peer.protocol(), static_cast<Socket::native_handle_type>(handle), ec);
    if (ec) {
      platform::close_socket(handle);
      return log_accept_failure(ec, *target);
    }
    if (target->policy->proxy_senders) {
      return spawn(worker_,
                   holding(std::move(place),
                           relay_behind_balancer(std::move(s), peer, target, with_.pool, handler)),
                   handler);
    }
    spawn(worker_,
          holding(std::move(place),
                  relay_connection(std::move(s), peer, target->route, with_.pool, handler)),
          handler);
  }

  void set_no_delay(EngineSocket& connection, const Target& target) {
    NoDelay state = no_delay_->load(std::memory_order_relaxed);
    if (state == NoDelay::inherited) return;
    if (state == NoDelay::unknown) {
      state = connection.no_delay_is_on() ? NoDelay::inherited : NoDelay::per_connection;
      no_delay_->store(state, std::memory_order_relaxed);
      if (state == NoDelay::inherited) return;
    }
    if (auto ec = connection.set_no_delay()) log_no_delay_failure(ec, target);
  }

  Accepting with_;
  asio::any_io_executor worker_;
  std::shared_ptr<std::atomic<NoDelay>> no_delay_;
};

// A listening socket on its way to the engines: held here from its hand-over until every
// worker has taken it or the forwarder stops, whichever comes first. A worker takes it on its
// own thread, so a stop that comes before a worker's turn keeps that worker from listening,
// and one that comes after finds it listening: either way stop() leaves no engine on it.
// Posting the listens before the closer is added would not do: a post from a worker's own
// thread (the accept loops run on the first worker) waits until that thread's handler returns,
// behind a stop posted meanwhile from another thread.
class PendingListen {
 public:
  PendingListen(std::shared_ptr<const EngineListener> listener, std::size_t workers)
      : listener_(std::move(listener)), left_(workers) {}

  // For one worker's turn: the socket, or nothing once the forwarder has stopped.
  std::shared_ptr<const EngineListener> take() {
    std::lock_guard lock(mu_);
    auto taken = listener_;
    if (--left_ == 0) listener_.reset();
    return taken;
  }
  // For the stop: no worker takes the socket from now on, and this hold on it goes.
  void cancel() {
    std::shared_ptr<const EngineListener> dropped;  // closed once the lock is let go
    std::lock_guard lock(mu_);
    dropped.swap(listener_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const EngineListener> listener_;
  std::size_t left_;
};

// The closer of a listening socket that the engines of `workers` accept from: no worker takes
// it from now on, each that did stops, on its own thread, and the last to let go closes it;
// then `stop_wait`, the wait of the forwarder's task, ends. A worker that took the socket did so
// before the cancel, on its own thread, so its stop, posted after the cancel, runs after it.
ForwarderControl::Closer engines_closer(std::weak_ptr<const EngineListener> listener,
                                        std::weak_ptr<PendingListen> pending,
                                        std::vector<asio::any_io_executor> workers,
                                        std::weak_ptr<Timer> stop_wait) {
  return [listener, pending, workers, stop_wait](std::function<void()> done) {
    if (auto turns = pending.lock()) turns->cancel();
    auto left = std::make_shared<std::atomic<std::size_t>>(workers.size());
    auto finish = [stop_wait, done = std::move(done)] {
      if (auto wait = stop_wait.lock()) {
        asio::post(wait->get_executor(), [stop_wait] {
          if (auto w = stop_wait.lock()) w->cancel();
        });
      }
      done();
    };
    auto shared_finish = std::make_shared<decltype(finish)>(std::move(finish));
    for (const auto& w : workers) {
      asio::post(w, [w, listener, left, shared_finish] {
        // Each stop drops this engine's hold once it has taken the clients already queued;
        // the handle is closed when the last one goes, before the last of these counts down.
        auto stopped = [left, shared_finish] {
          if (left->fetch_sub(1) == 1) (*shared_finish)();
        };
        auto alive = listener.lock();
        if (!alive) return stopped();
        stop_engine_listening(*relay_engine(w), *alive, std::move(stopped));
      });
    }
  };
}

// How the workers' engines took a listening socket: the forwarder listens once one of them
// accepts from it; when none could, it never started (a reload starts its entry again), and its
// task ends, which lets the socket close.
class ListenOutcomes {
 public:
  ListenOutcomes(std::shared_ptr<ForwarderControl> control, std::weak_ptr<Timer> stop_wait,
                 std::size_t workers)
      : control_(std::move(control)), stop_wait_(std::move(stop_wait)), left_(workers) {}

  void listened() {
    any_.store(true, std::memory_order_relaxed);
    control_->listened();
    left_.fetch_sub(1, std::memory_order_acq_rel);
  }
  void failed(const std::error_code& ec) {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (any_.load(std::memory_order_relaxed)) return;
    logging::log(logging::Level::Error, kTarget, control_->target()->span,
                 "Failed to start TcpListener: {}", error_text(ec));
    if (auto wait = stop_wait_.lock()) {
      asio::post(wait->get_executor(), [stop_wait = stop_wait_] {
        if (auto w = stop_wait.lock()) w->cancel();
      });
    }
  }

 private:
  std::shared_ptr<ForwarderControl> control_;
  std::weak_ptr<Timer> stop_wait_;
  std::atomic<std::size_t> left_;
  std::atomic<bool> any_{false};
};

}  // namespace

bool accept_on_engines(Acceptor& acceptor, const Accepting& with,
                       const std::vector<asio::any_io_executor>& workers,
                       const std::shared_ptr<Timer>& stop_wait) {
  for (const auto& w : workers) {
    if (!relay_engine(w)) return false;
  }
  asio::socket_base::out_of_band_inline inline_urgent;
  std::error_code ec;
  acceptor.get_option(inline_urgent, ec);
  if (ec || !inline_urgent.value()) return false;
  // Accepted connections inherit it where the system passes it on (checked on the first).
  acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
  auto handle = acceptor.release(ec);
  if (ec) return false;
  auto listener = std::make_shared<const EngineListener>(
      static_cast<platform::NativeSocket>(handle), with.control->target()->route->pause);
  const std::weak_ptr<const EngineListener> weak = listener;
  // From here on only the workers' turns hold the socket, so that a stop can let it go.
  auto pending = std::make_shared<PendingListen>(std::move(listener), workers.size());
  // A stop that came first: the socket closes as `pending` goes.
  if (!with.control->add_listener(engines_closer(weak, pending, workers, stop_wait), false)) {
    return true;
  }
  auto no_delay = std::make_shared<std::atomic<NoDelay>>(NoDelay::unknown);
  auto outcomes = std::make_shared<ListenOutcomes>(with.control, stop_wait, workers.size());
  for (const auto& w : workers) {
    auto sink = std::make_shared<WorkerHandOff>(with, w, no_delay);
    asio::post(w, [w, pending, sink, outcomes] {
      auto taken = pending->take();
      if (!taken) return;  // stopped before this worker's turn
      if (auto listening = engine_listen(*relay_engine(w), std::move(taken), sink); !listening) {
        sink->failed(listening.error());
        return outcomes->failed(listening.error());
      }
      outcomes->listened();
    });
  }
  return true;
}

}  // namespace vantor::proxy::forwarder

namespace vantor::proxy {

void prepare_worker(const asio::any_io_executor& worker) { (void)relay_engine(worker); }

}  // namespace vantor::proxy

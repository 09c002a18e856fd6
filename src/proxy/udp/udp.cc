#include "proxy/udp/udp.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>

#include "platform/datagram.h"
#include "proxy/error.h"

namespace vantor::proxy::udp {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

// Each socket, with its sessions, goes to the next worker in turn.
asio::any_io_executor next_worker(const Services& services) {
  static std::atomic<std::size_t> turn{0};
  const auto& workers = services.workers;
  if (workers.empty()) return asio::make_strand(services.io);
  return workers[turn.fetch_add(1, std::memory_order_relaxed) % workers.size()];
}

// Opened step by step, and without address reuse, which on a datagram socket would let a
// second socket take the same address and share its datagrams.
Result<Socket, std::error_code> bind_on(const asio::any_io_executor& ex, const Endpoint& at) {
  Socket socket(ex);
  asio::ip::udp::endpoint where(at.address(), at.port());
  std::error_code ec;
  socket.open(where.protocol(), ec);
  if (!ec) {
    auto native = static_cast<platform::NativeSocket>(socket.native_handle());
    if (auto set = platform::prepare_datagram_socket(native, where.address().is_v6(), true); !set) {
      ec = os_error(set.error());
    }
  }
  if (!ec) socket.bind(where, ec);
  if (ec) return Err{ec};
  return socket;
}

// The closer of `relay` for its forwarder's control: closes it on its own executor.
ForwarderControl::Closer closer_of(const std::shared_ptr<ListenRelay>& relay,
                                   const asio::any_io_executor& ex) {
  return [weak = std::weak_ptr<ListenRelay>(relay), ex](std::function<void()> done) {
    auto alive = weak.lock();
    if (!alive) return done();
    asio::post(ex, [alive = std::move(alive), done = std::move(done)] {
      alive->close();
      done();
    });
  };
}

}  // namespace

Udp::Udp(Endpoint listen, Services services, Limits limits,
         std::shared_ptr<ForwarderControl> control)
    : span_(control->target()->span),
      listen_(listen),
      services_(std::move(services)),
      limits_(limits),
      control_(std::move(control)),
      counters_(std::make_shared<Counters>()) {}

Udp Udp::make(Endpoint listen, std::string connect, Services services, ClientPolicy policy,
              Limits limits, std::shared_ptr<UpstreamGroup> upstreams) {
  // The pause is the accept loops'; no datagram socket waits on it.
  auto target = make_target(listen, connect, policy, std::move(upstreams),
                            std::make_shared<AcceptPause>(), {}, "UDP");
  auto control = std::make_shared<ForwarderControl>(std::move(target), "UDP");
  return Udp(listen, std::move(services), limits, std::move(control));
}

asio::awaitable<void> Udp::run() const {
  struct TellEnd {
    std::shared_ptr<ForwarderControl> control;
    ~TellEnd() { control->task_ended(); }
  } tell_end{control_};
  co_await run_internal();
}

asio::awaitable<void> Udp::run_internal() const {
  logging::log(logging::Level::Info, kTarget, span_, "Starting");
  if (control_->stopped()) co_return;
  auto worker = next_worker(services_);
  auto socket = bind_on(worker, listen_);
  if (!socket) {
    logging::log(logging::Level::Error, kTarget, span_, "Failed to start UdpSocket: {}",
                 error_text(socket.error()));
    co_return;
  }
  auto relay = std::make_shared<ListenRelay>(std::move(*socket), control_, services_.pool, limits_,
                                             counters_);
  // Handed to the control before it serves, so that a stop that comes now closes it.
  if (!control_->add_listener(closer_of(relay, worker))) co_return;
  asio::post(worker, [relay] { relay->start(); });
}

}  // namespace vantor::proxy::udp

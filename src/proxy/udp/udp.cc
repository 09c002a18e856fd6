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

// How many sockets an address gets: one per worker where the system shares an address among
// sockets; else, and with one worker, one, bound as it always was.
std::size_t socket_count(const Services& services) {
  const std::size_t workers = services.workers.size();
  return platform::datagram_port_sharing() && workers > 1 ? workers : 1;
}

// The workers of the sockets: each its own where the address is shared; a lone socket, with its
// sessions, goes to the next worker in turn.
std::vector<asio::any_io_executor> workers_for(const Services& services, std::size_t sockets) {
  static std::atomic<std::size_t> turn{0};
  const auto& workers = services.workers;
  if (workers.empty()) return {asio::make_strand(services.io)};
  if (sockets > 1) return {workers.begin(), workers.begin() + static_cast<std::ptrdiff_t>(sockets)};
  return {workers[turn.fetch_add(1, std::memory_order_relaxed) % workers.size()]};
}

// Socket `index`'s part of the entry's session limit: equal parts that add up to the limit, each
// at least one session.
std::size_t session_share(std::size_t limit, std::size_t sockets, std::size_t index) {
  std::size_t share = limit / sockets + (index < limit % sockets ? 1 : 0);
  return share > 0 ? share : 1;
}

enum class Sharing { none, after_bind, before_bind };

// Opened step by step, and without address reuse, which on a datagram socket would let a
// second socket take the same address and share its datagrams. Where the address is shared,
// the first socket binds it alone, so that a taken address fails as ever, and shares it after;
// the others then join it.
Result<Socket, std::error_code> bind_on(const asio::any_io_executor& ex,
                                        const asio::ip::udp::endpoint& where, Sharing sharing) {
  Socket socket(ex);
  std::error_code ec;
  socket.open(where.protocol(), ec);
  auto native = [&socket] { return static_cast<platform::NativeSocket>(socket.native_handle()); };
  if (!ec) {
    if (auto set = platform::prepare_datagram_socket(native(), where.address().is_v6(), true);
        !set) {
      ec = os_error(set.error());
    }
  }
  if (!ec && sharing == Sharing::before_bind) {
    if (auto set = platform::share_datagram_port(native()); !set) ec = os_error(set.error());
  }
  if (!ec) socket.bind(where, ec);
  if (!ec && sharing == Sharing::after_bind) {
    if (auto set = platform::share_datagram_port(native()); !set) ec = os_error(set.error());
  }
  if (ec) return Err{ec};
  return socket;
}

// One socket on each of `workers`, all bound to `at`; the first failure closes those bound.
Result<std::vector<Socket>, std::error_code> bind_all(
    const std::vector<asio::any_io_executor>& workers, const Endpoint& at) {
  std::vector<Socket> sockets;
  asio::ip::udp::endpoint where(at.address(), at.port());
  const bool shared = workers.size() > 1;
  for (const auto& worker : workers) {
    Sharing sharing = !shared           ? Sharing::none
                      : sockets.empty() ? Sharing::after_bind
                                        : Sharing::before_bind;
    auto socket = bind_on(worker, where, sharing);
    if (!socket) return Err{socket.error()};
    // The others join the port the first was given, where the text asked for any.
    if (sockets.empty()) {
      std::error_code ec;
      where = socket->local_endpoint(ec);
      if (ec) return Err{ec};
    }
    sockets.push_back(std::move(*socket));
  }
  return sockets;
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
      counters_(socket_count(services_)) {
  for (auto& c : counters_) c = std::make_shared<Counters>();
}

Udp Udp::make(Endpoint listen, std::string connect, Services services, ClientPolicy policy,
              Limits limits, std::shared_ptr<UpstreamGroup> upstreams) {
  // The pause is the accept loops'; no datagram socket waits on it.
  auto target = make_target(listen, connect, policy, std::move(upstreams),
                            std::make_shared<AcceptPause>(), {}, "UDP");
  auto control = std::make_shared<ForwarderControl>(std::move(target), "UDP");
  return Udp(listen, std::move(services), limits, std::move(control));
}

std::vector<std::shared_ptr<const Counters>> Udp::counters() const {
  return {counters_.begin(), counters_.end()};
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
  const auto workers = workers_for(services_, counters_.size());
  auto sockets = bind_all(workers, listen_);
  if (!sockets) {
    logging::log(logging::Level::Error, kTarget, span_, "Failed to start UdpSocket: {}",
                 error_text(sockets.error()));
    co_return;
  }
  for (std::size_t i = 0; i < sockets->size(); ++i) {
    Limits limits = limits_;
    limits.max_sessions = session_share(limits_.max_sessions, sockets->size(), i);
    auto relay = std::make_shared<ListenRelay>(std::move((*sockets)[i]), control_, services_.pool,
                                               limits, counters_[i]);
    // Handed to the control before it serves, so that a stop that comes now closes it; the
    // sockets not handed yet close as they go out of scope.
    if (!control_->add_listener(closer_of(relay, workers[i]))) co_return;
    asio::post(workers[i], [relay] { relay->start(); });
  }
}

}  // namespace vantor::proxy::udp

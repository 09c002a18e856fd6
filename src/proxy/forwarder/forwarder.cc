#include "proxy/forwarder/forwarder.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <memory>

#include "platform/sockets.h"
#include "proxy/accept_pause.h"
#include "proxy/error.h"
#include "proxy/forwarder/accepting.h"
#include "proxy/spawn.h"

namespace vantor::proxy {

using namespace forwarder;

namespace {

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

// Runs one forwarder, owning it for as long as it runs.
asio::awaitable<void> run_owned(Forwarder forwarder) { co_await forwarder.run(); }

}  // namespace

// The place lives in the frame, as a parameter, until the relay has ended.
asio::awaitable<void> forwarder::holding([[maybe_unused]] GatePlace place,
                                         asio::awaitable<void> relay) {
  co_await std::move(relay);
}

Forwarder::Forwarder(Endpoint listen, Services services, std::shared_ptr<ForwarderControl> control,
                     std::shared_ptr<ConnectionGate> gate)
    : span_(control->target()->span),
      listen_(listen),
      services_(std::move(services)),
      control_(std::move(control)),
      gate_(std::move(gate)) {}

Forwarder Forwarder::make(Endpoint listen, std::string connect, Services services,
                          ClientPolicy policy, ConnectionLimits limits,
                          std::shared_ptr<ConnectionGate> gate,
                          std::shared_ptr<UpstreamGroup> upstreams, RouteMeters meters) {
  auto control = std::make_shared<ForwarderControl>(
      make_target(listen, connect, policy, std::move(upstreams), std::make_shared<AcceptPause>(),
                  std::move(meters), "TCP", nullptr, limits));
  return Forwarder(listen, std::move(services), std::move(control), std::move(gate));
}

asio::awaitable<void> Forwarder::run() const {
  // Told however the task ends, by an escaped exception or by the run time dropping it too, so
  // that a wait for the forwarder's first socket never outlasts the forwarder.
  struct TellEnd {
    std::shared_ptr<ForwarderControl> control;
    ~TellEnd() { control->task_ended(); }
  } tell_end{control_};
  co_await listen_and_accept();
}

asio::awaitable<void> Forwarder::listen_and_accept() const {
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
  const auto& workers = services_.workers;
  auto stop_wait = std::make_shared<Timer>(strand, Timer::time_point::max());
  if (!workers.empty() && accept_on_engines(*listening, shared, workers, stop_wait)) {
    // The engines accept until the forwarder is stopped, which ends this wait.
    if (!control_->stopped()) co_await stop_wait->async_wait();
    co_return;
  }
  if (!control_->add_listener(closer_of(listening, shared, workers))) co_return;
  if (workers.empty()) {
    // Each connection gets a strand of its own on the shared executor.
    co_await accept_loop(std::move(listening), shared, {});
    co_return;
  }
  auto own_workers = accept_on_copies(listening, shared, workers, listen_, span_);
  if (!own_workers) co_return;
  co_await accept_loop(std::move(listening), shared, std::move(*own_workers));
}

asio::awaitable<void> run_forwarders(std::vector<Forwarder> forwarders) {
  auto strand = co_await asio::this_coro::executor;
  // Completions run on the same strand, so the count needs no lock. The timer never expires;
  // it is only cancelled when the last forwarder completes.
  std::size_t running = forwarders.size();
  Timer all_done(strand, Timer::time_point::max());
  for (Forwarder& forwarder : forwarders) {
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

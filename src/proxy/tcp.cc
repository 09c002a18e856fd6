#include "proxy/tcp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "platform/platform.h"
#include "proxy/error.h"
#include "proxy/relay.h"
#include "proxy/relay_engine.h"
#include "proxy/spawn.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";
constexpr int kBacklog = 1024;

using Acceptor = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<
    asio::ip::tcp::acceptor>;
using Timer =
    asio::experimental::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<asio::steady_timer>;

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

// The pause before the next accept after running out of resources: doubles from 5 ms up to
// 1 s, so a shortage neither burns a core nor floods the log, and is cleared by a success.
class Backoff {
 public:
  std::chrono::milliseconds next() {
    auto now = delay_;
    delay_ = std::min(delay_ * 2, kMax);
    return now;
  }
  void reset() { delay_ = kMin; }

 private:
  static constexpr std::chrono::milliseconds kMin{5};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds delay_ = kMin;
};

// What every accept loop of one forwarder shares.
struct Accepting {
  logging::Span span;
  std::shared_ptr<const Route> route;
  std::shared_ptr<const ClientPolicy> policy;
  BlockingPool* pool;
};

// Whether `policy` serves the client at `peer`; a refusal is logged at DEBUG, since every probe
// of a scan is refused, and at INFO or above they would bury the lines that matter. The caller
// closes a refused client before anything else is done for it.
bool admitted(const Endpoint& peer, const ClientPolicy& policy, const Accepting& with) {
  if (admits(policy, peer.address())) return true;
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, with.span,
                 "Downstream {} refused by the allow and deny lists of {}", to_text(peer),
                 with.route->listen_text);
  }
  return false;
}

// The peer's text is made only for a line that is written: a suppressed line costs nothing.
void log_accepted(const Endpoint& peer, const Accepting& with) {
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, with.span, "Downstream {} connected to {}",
                 to_text(peer), with.route->listen_text);
  }
}

void log_no_delay_failure(const std::error_code& ec, const Accepting& with) {
  logging::log(logging::Level::Warn, kTarget, with.span,
               "Failed to set TCP_NODELAY on downstream connection: {}", error_text(ec));
}

void log_accept_failure(const std::error_code& ec, const Accepting& with) {
  logging::log(logging::Level::Error, kTarget, with.span,
               "{} -> {}: Could not accept connection: {}", with.route->listen_text,
               with.route->connect, error_text(ec));
}

// Accepts forever on `acceptor`, starting a relay task for each connection on the next of
// `workers` in turn (each run by one thread, which serialises a connection's work by itself),
// or, when there are none, on a strand of its own.
asio::awaitable<void> accept_loop(Acceptor acceptor, Accepting with,
                                  std::vector<asio::any_io_executor> workers) {
  auto own = co_await asio::this_coro::executor;
  Backoff backoff;
  std::size_t turn = 0;
  for (;;) {
    Socket connection(workers.empty() ? asio::any_io_executor(asio::make_strand(own))
                                      : workers[turn++ % workers.size()]);
    Endpoint peer;
    auto [err] = co_await acceptor.async_accept(connection, peer);
    if (err) {
      log_accept_failure(err, with);
      if (is_resource_shortage(err)) {
        Timer pause(own, backoff.next());
        co_await pause.async_wait();
      }
      continue;
    }
    backoff.reset();
    if (!admitted(peer, *with.policy, with)) {
      std::error_code ignored;
      connection.close(ignored);
      continue;
    }
    log_accepted(peer, with);
    if (auto ec = set_no_delay(connection)) log_no_delay_failure(ec, with);
    auto handler = logging::Span::make("handler", {}, with.span);
    auto executor = connection.get_executor();
    spawn(executor, relay_connection(std::move(connection), peer, with.route, with.pool, handler),
          handler);
  }
}

// Whether connections accepted from a listening socket have Nagle's algorithm off already.
// Linux passes the listening socket's setting on; that is checked on the first connection,
// and where it did not happen every connection is set on its own.
enum class NoDelay { unknown, inherited, per_connection };

// Takes the connections that one worker's relay engine accepts for a forwarder and starts
// their relay on that worker.
class EngineAccepts final : public AcceptSink {
 public:
  EngineAccepts(Accepting with, asio::any_io_executor worker,
                std::shared_ptr<std::atomic<NoDelay>> no_delay)
      : with_(std::move(with)), worker_(std::move(worker)), no_delay_(std::move(no_delay)) {}

  void accepted(EngineSocket connection, const Endpoint& peer) noexcept override {
    if (!admitted(peer, *with_.policy, with_)) return;  // closed as `connection` goes
    log_accepted(peer, with_);
    set_no_delay(connection);
    try {
      auto handler = logging::Span::make("handler", {}, with_.span);
      spawn(worker_, relay_accepted(std::move(connection), peer, with_.route, with_.pool, handler),
            handler);
    } catch (const std::bad_alloc&) {
      log_accept_failure(asio::error::no_memory, with_);
    }
  }

  void failed(const std::error_code& ec) noexcept override { log_accept_failure(ec, with_); }

 private:
  void set_no_delay(EngineSocket& connection) {
    NoDelay state = no_delay_->load(std::memory_order_relaxed);
    if (state == NoDelay::inherited) return;
    if (state == NoDelay::unknown) {
      state = connection.no_delay_is_on() ? NoDelay::inherited : NoDelay::per_connection;
      no_delay_->store(state, std::memory_order_relaxed);
      if (state == NoDelay::inherited) return;
    }
    if (auto ec = connection.set_no_delay()) log_no_delay_failure(ec, with_);
  }

  Accepting with_;
  asio::any_io_executor worker_;
  std::shared_ptr<std::atomic<NoDelay>> no_delay_;
};

// Hands the listening socket over to the relay engine of every worker, each of which then
// accepts from it for itself, so that a connection is taken, registered and relayed by one
// thread with no hand-over. False, with `acceptor` untouched, where a worker has no engine or
// the socket does not keep urgent data in line, which the engines count on.
bool accept_on_engines(Acceptor& acceptor, const Accepting& with,
                       const std::vector<asio::any_io_executor>& workers) {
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
  auto listener =
      std::make_shared<const EngineListener>(static_cast<platform::NativeSocket>(handle));
  auto no_delay = std::make_shared<std::atomic<NoDelay>>(NoDelay::unknown);
  for (const auto& w : workers) {
    auto sink = std::make_shared<EngineAccepts>(with, w, no_delay);
    asio::post(w, [w, listener, sink, with] {
      if (auto listening = engine_listen(*relay_engine(w), listener, sink); !listening) {
        log_accept_failure(listening.error(), with);
      }
    });
  }
  return true;
}

// Runs one forwarder, owning it for as long as it runs.
asio::awaitable<void> run_owned(Tcp forwarder) { co_await forwarder.run(); }

}  // namespace

bool is_resource_shortage(const std::error_code& ec) {
  // Asio reports socket errors in a system category of its own: errno, or the WSA or Win32 code.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return platform::out_of_resources({ec.value()});
  }
  return ec == std::errc::too_many_files_open_in_system || ec == std::errc::not_enough_memory ||
         ec == std::errc::no_buffer_space || ec == std::errc::too_many_files_open;
}

Tcp::Tcp(logging::Span span, std::string connect, Endpoint listen, Services services,
         ClientPolicy policy)
    : span_(std::move(span)),
      connect_(std::move(connect)),
      listen_(listen),
      services_(std::move(services)),
      policy_(std::move(policy)) {}

Tcp Tcp::make(Endpoint listen, std::string connect, Services services, ClientPolicy policy) {
  auto span = logging::Span::make("TCP", {{"listen", to_text(listen)}, {"connect", connect}});
  return Tcp(std::move(span), std::move(connect), listen, std::move(services), std::move(policy));
}

// Events carry the span explicitly, so "entering" it is simply passing span_ to every event.
asio::awaitable<void> Tcp::run() const { co_await run_internal(); }

asio::awaitable<void> Tcp::run_internal() const {
  logging::log(logging::Level::Info, kTarget, span_, "Starting");
  auto strand = co_await asio::this_coro::executor;
  auto acceptor = listen_on(strand, listen_);
  if (!acceptor) {
    logging::log(logging::Level::Error, kTarget, span_, "Failed to start TcpListener: {}",
                 error_text(acceptor.error()));
    co_return;
  }
  auto route =
      std::make_shared<const Route>(Route{listen_, to_text(listen_), connect_, policy_.header});
  auto policy = std::make_shared<const ClientPolicy>(policy_);
  Accepting shared{span_, route, std::move(policy), services_.pool};
  const auto& workers = services_.connection_io;
  if (!workers.empty() && accept_on_engines(*acceptor, shared, workers)) {
    // The engines accept for as long as the program runs.
    Timer forever(strand, Timer::time_point::max());
    co_await forever.async_wait();
    co_return;
  }
  if (workers.empty()) {
    // Each connection gets a strand of its own on the shared executor.
    co_await accept_loop(std::move(*acceptor), shared, {});
    co_return;
  }
  // Where the listening socket can be shared, every worker accepts from it on its own, so a
  // connection starts and stays on the thread that accepted it. Elsewhere this loop deals the
  // connections out to the workers in turn.
  std::vector<asio::any_io_executor> own_workers{workers.front()};
  for (std::size_t i = 1; i < workers.size(); ++i) {
    auto copy =
        platform::share_listener(static_cast<platform::NativeSocket>(acceptor->native_handle()));
    if (!copy) {
      own_workers = workers;
      break;
    }
    Acceptor other(workers[i]);
    std::error_code ec;
    other.assign(listen_.protocol(), static_cast<Acceptor::native_handle_type>(*copy), ec);
    if (ec) {
      platform::close_socket(*copy);
      own_workers = workers;
      break;
    }
    spawn(workers[i], accept_loop(std::move(other), shared, {workers[i]}), span_);
  }
  co_await accept_loop(std::move(*acceptor), shared, std::move(own_workers));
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

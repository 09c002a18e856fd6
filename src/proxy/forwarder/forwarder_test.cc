#include "proxy/forwarder/forwarder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/sockets.h"
#include "proxy/engine/engine.h"
#include "proxy/error.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using logging::Level;
using namespace testing;

Services services(Net& net) { return {net.io.get_executor(), &net.pool, {}}; }

// Sends "ping", half-closes, reads the reply; stops the io_context when `*left` reaches 0.
asio::awaitable<void> ping(Endpoint to, std::string* reply, int* left, asio::io_context* io) {
  Socket s(co_await asio::this_coro::executor);
  if (auto [err] = co_await s.async_connect(to); !err) {
    co_await write_all(s, "ping");
    std::error_code ignored;
    s.shutdown(Socket::shutdown_send, ignored);
    co_await read_to_end(s, *reply);
  }
  if (--*left == 0) io->stop();
}

asio::awaitable<void> run_all(std::vector<Forwarder> forwarders, bool* done) {
  co_await run_forwarders(std::move(forwarders));
  *done = true;
}

TEST(Forwarder, BindFailureIsLoggedAndEndsTheForwarder) {
  Net net;
  logging::ScopedCapture capture(Level::Trace);
  auto taken = net.listen();
  Forwarder forwarder = Forwarder::make(taken.local_endpoint(), "127.0.0.1:1", services(net));
  net.spawn(forwarder.run());
  ASSERT_TRUE(net.run());
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].message, "Starting");
  EXPECT_EQ(events[1].level, Level::Error);
  EXPECT_EQ(events[1].message,
            "Failed to start TcpListener: " + os_text(asio::error::address_in_use));
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "vantor::proxy");
    EXPECT_EQ(e.span_names, std::vector<std::string>{"TCP"});
  }
}

TEST(Forwarder, AcceptsAndRelaysEachConnection) {
  Net net;
  logging::ScopedCapture capture(Level::Debug);
  auto upstream = net.listen();
  Endpoint listen{kLoopback.address(), net.closed_port()};
  Forwarder forwarder = Forwarder::make(listen, to_text(upstream.local_endpoint()), services(net));
  std::string reply;
  int left = 1;
  net.spawn(echo_once(std::move(upstream)));
  net.spawn(forwarder.run());
  net.spawn(ping(listen, &reply, &left, &net.io));
  net.io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(left, 0);
  EXPECT_EQ(reply, "ping");
  auto events = capture.events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[0].message, "Starting");
  EXPECT_EQ(events[1].level, Level::Debug);
  EXPECT_TRUE(events[1].message.starts_with("Downstream 127.0.0.1:"));
  EXPECT_TRUE(events[1].message.ends_with(" connected to " + to_text(listen)));
  EXPECT_EQ(events[1].span_names, std::vector<std::string>{"TCP"});
  for (std::size_t i = 2; i < events.size(); ++i) {
    EXPECT_EQ(events[i].span_names, (std::vector<std::string>{"TCP", "handler"}));
  }
}

// Echoes each of `count` connections on its own.
asio::awaitable<void> echo_each(Acceptor a, int count) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto [err, s] = co_await a.async_accept();
    if (err) co_return;
    proxy::spawn(ex, [](Socket peer) -> asio::awaitable<void> {
      std::string got;
      co_await read_to_end(peer, got);
      co_await write_all(peer, got);
      std::error_code ignored;
      peer.shutdown(Socket::shutdown_send, ignored);
    }(Socket(std::move(s))));
  }
}

TEST(Forwarder, RelaysEveryConnectionWithSeveralWorkers) {
  constexpr int kClients = 24;
  logging::ScopedCapture capture(Level::Debug);
  // Declared before the network: the accept loop on net.io holds sockets made for the
  // workers, which must still exist when that loop is destroyed.
  Workers workers(2);
  Net net;
  auto upstream = net.listen();
  Endpoint listen{kLoopback.address(), net.closed_port()};
  Forwarder forwarder = Forwarder::make(listen, to_text(upstream.local_endpoint()),
                                        {net.io.get_executor(), &net.pool, workers.executors()});
  std::vector<std::string> replies(kClients);
  int left = kClients;
  net.spawn(echo_each(std::move(upstream), kClients));
  net.spawn(forwarder.run());
  for (auto& reply : replies) net.spawn(ping(listen, &reply, &left, &net.io));
  net.io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(left, 0);
  for (const auto& reply : replies) EXPECT_EQ(reply, "ping");
  int accepted = 0;
  for (const auto& e : capture.events()) accepted += e.message.starts_with("Downstream ");
  EXPECT_EQ(accepted, kClients);
}

TEST(RunForwarders, CompletesWhenEveryForwarderHasEnded) {
  Net net;
  logging::ScopedCapture capture(Level::Trace);
  auto taken = net.listen();
  std::vector<Forwarder> failing;
  failing.push_back(Forwarder::make(taken.local_endpoint(), "127.0.0.1:1", services(net)));
  failing.push_back(Forwarder::make(taken.local_endpoint(), "127.0.0.1:2", services(net)));
  bool none_done = false, failing_done = false;
  net.spawn(run_all({}, &none_done));
  net.spawn(run_all(std::move(failing), &failing_done));
  ASSERT_TRUE(net.run());
  EXPECT_TRUE(none_done);
  EXPECT_TRUE(failing_done);
  EXPECT_EQ(capture.events().size(), 4U);
}

TEST(RunForwarders, RunsAllForwardersTogether) {
  Net net;
  auto up1 = net.listen(), up2 = net.listen();
  Endpoint listen1{kLoopback.address(), net.closed_port()};
  Endpoint listen2{kLoopback.address(), net.closed_port()};
  std::vector<Forwarder> forwarders;
  forwarders.push_back(Forwarder::make(listen1, to_text(up1.local_endpoint()), services(net)));
  forwarders.push_back(Forwarder::make(listen2, to_text(up2.local_endpoint()), services(net)));
  std::string reply1, reply2;
  int left = 2;
  bool done = false;
  net.spawn(echo_once(std::move(up1)));
  net.spawn(echo_once(std::move(up2)));
  proxy::spawn(asio::make_strand(net.io), run_all(std::move(forwarders), &done));
  net.spawn(ping(listen1, &reply1, &left, &net.io));
  net.spawn(ping(listen2, &reply2, &left, &net.io));
  net.io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(left, 0);
  EXPECT_EQ(reply1, "ping");
  EXPECT_EQ(reply2, "ping");
  EXPECT_FALSE(done);  // listening forwarders never end on their own
}

// Runs `forwarder` and then keeps the promise.
asio::awaitable<void> run_then_tell(Forwarder forwarder,
                                    std::shared_ptr<std::promise<void>> ended) {
  co_await forwarder.run();
  ended->set_value();
}

// Connects to `at` again and again from the calling thread until a connection is made, for at
// most five seconds; the connection is closed at once. False when none was made.
bool connect_once_it_listens(asio::io_context& io, const Endpoint& at) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect(at, ec);
    if (!ec) return true;
  }
  return false;
}

// The error of one connect to `at` from the calling thread.
std::error_code connect_error(asio::io_context& io, const Endpoint& at) {
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect(at, ec);
  return ec;
}

// A stop that comes as soon as the socket listens lands while the workers' engines are being
// handed it, before some of them have started to accept from it. Whatever the order, once
// stop() has returned the port refuses, the forwarder's task has ended, and no descriptor is
// left open.
TEST(ForwarderControl, StopAsTheEnginesTakeTheSocketLeavesNothingListening) {
  constexpr int kRounds = 200;
  Net net;
  // Declared after the network, whose pool the connections accepted before the stop use.
  Workers workers(8);
  const auto executors = workers.executors();
  const Services on_engines{executors.front(), &net.pool, executors};
  // The engines and the test's own reactor are made before the count.
  for (const auto& w : executors) (void)relay_engine(w);
  (void)net.closed_port();
  const auto before = open_descriptors();
  for (int round = 0; round < kRounds; ++round) {
    const Endpoint listen{kLoopback.address(), net.closed_port()};
    Forwarder forwarder = Forwarder::make(listen, "127.0.0.1:1", on_engines);
    auto ended = std::make_shared<std::promise<void>>();
    auto ending = ended->get_future();
    proxy::spawn(asio::make_strand(executors.front()), run_then_tell(forwarder, ended));
    ASSERT_TRUE(connect_once_it_listens(net.io, listen)) << "round " << round;
    forwarder.control()->stop();
    // A stop that comes before the socket is handed to the control finds nothing to wait for;
    // the task closes the socket itself as it ends.
    ASSERT_EQ(ending.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "round " << round;
    ASSERT_EQ(connect_error(net.io, listen), asio::error::connection_refused) << "round " << round;
  }
  if (!before) return;
  // A connection that an engine took before the stop ends on its own, a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open_descriptors() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A reload asks whether a forwarder got its socket: the answer waits for the bind, and stays
// once the forwarder has been stopped and its task has ended. A socket that no worker's engine
// could take (each engine_listen fails, here for want of memory) is no listening socket.
TEST(ForwarderControl, WaitListeningTellsWhetherTheForwarderBound) {
  Net net;
  Workers workers(1);
  const auto io = workers.executors().front();
  Workers engines(3);
  const auto on_engines = engines.executors();
  for (const auto& w : on_engines) (void)relay_engine(w);
  const bool have_engines = relay_engine(on_engines.front()) != nullptr;
  auto taken = net.listen();
  struct Case {
    const char* name;
    Endpoint listen;
    bool engines;
    int failing_listens;
    bool want;
  };
  const Case kCases[] = {
      {"a free port", {kLoopback.address(), net.closed_port()}, false, 0, true},
      {"a port another socket holds", taken.local_endpoint(), false, 0, false},
      {"a free port on engines", {kLoopback.address(), net.closed_port()}, true, 0, true},
      {"one engine of three takes it", {kLoopback.address(), net.closed_port()}, true, 2, true},
      {"no engine takes the socket", {kLoopback.address(), net.closed_port()}, true, 3, false},
  };
  for (const Case& c : kCases) {
    if (c.engines && !have_engines) continue;
    const Services services = c.engines ? Services{on_engines.front(), &net.pool, on_engines}
                                        : Services{io, &net.pool, {}};
    Forwarder forwarder = Forwarder::make(c.listen, "127.0.0.1:1", services);
    auto ended = std::make_shared<std::promise<void>>();
    auto ending = ended->get_future();
    fail_engine_allocations_for_testing(c.failing_listens);
    proxy::spawn(asio::make_strand(services.io), run_then_tell(forwarder, ended));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    EXPECT_EQ(forwarder.control()->wait_listening(limit), c.want) << c.name;
    fail_engine_allocations_for_testing(0);
    if (c.engines && !c.want) {
      // Nothing accepts there: the forwarder's task has ended, or ends, on its own.
      EXPECT_EQ(ending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
      EXPECT_EQ(connect_error(net.io, c.listen), asio::error::connection_refused) << c.name;
    }
    forwarder.control()->stop();
    ASSERT_EQ(ending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    EXPECT_EQ(forwarder.control()->wait_listening(std::chrono::steady_clock::now()), c.want)
        << c.name;
  }
  // One that has not tried yet when the wait runs out may still bind: it counts as listening.
  Forwarder idle =
      Forwarder::make({kLoopback.address(), net.closed_port()}, "127.0.0.1:1", {io, &net.pool, {}});
  EXPECT_TRUE(idle.control()->wait_listening(std::chrono::steady_clock::now()));
}

// The clients in a listening socket's queue have done their handshake: from their side they
// are connected. A stop serves them, as any other, before the socket closes, rather than
// resetting them with it. They are queued while nothing runs the forwarder's accept loop.
TEST(ForwarderControl, StopServesTheClientsAlreadyQueued) {
  constexpr int kClients = 5;
  Net net;
  const Endpoint listen{kLoopback.address(), net.closed_port()};
  const Endpoint nowhere{kLoopback.address(), net.closed_port()};
  Forwarder forwarder = Forwarder::make(listen, to_text(nowhere), services(net));
  auto ended = std::make_shared<std::promise<void>>();
  proxy::spawn(asio::make_strand(net.io), run_then_tell(forwarder, ended));
  ASSERT_TRUE(net.run_until([&] { return !connect_error(net.io, listen); }));
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(net.io);
    clients.back().connect(listen);
    clients.back().non_blocking(true);
  }
  // Runs on while the forwarder ends, until the clients have read what they are sent.
  auto busy = asio::make_work_guard(net.io);
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    forwarder.control()->stop();
    stopped = true;
  });
  const bool ran = net.run_until([&] { return stopped.load(); });
  stopping.join();
  ASSERT_TRUE(ran);
  // Each was taken, found no upstream, and was closed in order: it reads the end of the stream.
  std::vector<std::error_code> seen(kClients, asio::error::would_block);
  ASSERT_TRUE(net.run_until([&] {
    for (int i = 0; i < kClients; ++i) {
      if (seen[i] != asio::error::would_block) continue;
      std::array<char, 1> b;
      clients[i].read_some(asio::buffer(b), seen[i]);
    }
    return std::count(seen.begin(), seen.end(), asio::error::would_block) == 0;
  }));
  busy.reset();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(seen[i], asio::error::eof) << i;
  EXPECT_EQ(connect_error(net.io, listen), asio::error::connection_refused);
}

TEST(IsResourceShortage, OnlyForLackOfResources) {
  struct Case {
    std::error_code ec;
    bool want;
  };
  const Case kCases[] = {
      {asio::error::no_descriptors, true},
      {asio::error::no_buffer_space, true},
      {asio::error::no_memory, true},
      {std::make_error_code(std::errc::too_many_files_open_in_system), true},
      {asio::error::connection_aborted, false},
      {asio::error::connection_reset, false},
      {asio::error::operation_aborted, false},
      {std::error_code{}, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_resource_shortage(c.ec), c.want) << c.ec.message();
}

// Accept errors arrive as the system's codes, which only the platform layer can name: errno on
// POSIX, and on Windows the WSA codes and the Win32 codes that the completion port reports.
TEST(IsResourceShortage, AsksThePlatformAboutEverySystemCode) {
  for (int code = 0; code < 20000; ++code) {
    EXPECT_EQ(is_resource_shortage(os_error(platform::OsError{code})),
              platform::out_of_resources(platform::OsError{code}))
        << code;
  }
}

}  // namespace
}  // namespace vantor::proxy

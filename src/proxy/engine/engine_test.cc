#include "proxy/engine/engine.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/poller.h"
#include "platform/sockets.h"
#include "proxy/error.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

// What one connect on the engine came to: the error text, or "" for a connected socket.
asio::awaitable<void> connect_on_engine(Endpoint to, bool keep, std::optional<std::string>* out,
                                        std::optional<EngineSocket>* kept) {
  RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
  if (!engine) {
    out->emplace("no engine");
    co_return;
  }
  auto connecting = engine_connect(*engine, to);
  auto s = co_await std::move(connecting);
  if (!s) {
    out->emplace(error_text(s.error()));
    co_return;
  }
  out->emplace("");
  if (keep) kept->emplace(std::move(*s));
}

TEST(RelayEngine, ConnectsOrReportsTheSystemsError) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  auto open = net.listen();
  const Endpoint refused{kLoopback.address(), net.closed_port()};
  std::optional<std::string> to_open, to_closed;
  std::optional<EngineSocket> kept;
  net.spawn(connect_on_engine(open.local_endpoint(), false, &to_open, &kept));
  net.spawn(connect_on_engine(refused, false, &to_closed, &kept));
  ASSERT_TRUE(net.run());
  EXPECT_EQ(to_open, "");
  EXPECT_EQ(to_closed, os_text(asio::error::connection_refused));
}

// A connected socket that no copy took is closed when it goes: its peer reads the end.
TEST(RelayEngine, ClosesAConnectedSocketThatNoCopyTook) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  auto open = net.listen();
  std::optional<std::string> outcome;
  std::optional<EngineSocket> kept;
  net.spawn(connect_on_engine(open.local_endpoint(), true, &outcome, &kept));
  ASSERT_TRUE(net.run());
  ASSERT_EQ(outcome, "");
  Socket server = open.accept();
  kept.reset();
  std::string got;
  std::error_code end = asio::error::would_block;
  net.io.restart();
  net.spawn([](Socket* s, std::string* g, std::error_code* e) -> asio::awaitable<void> {
    *e = co_await read_to_end(*s, *g);
  }(&server, &got, &end));
  ASSERT_TRUE(net.run());
  EXPECT_FALSE(end);
  EXPECT_EQ(got, "");
}

// The outcome of engine_connect_any, kept for the test to read.
asio::awaitable<void> try_engine_connect(Endpoints endpoints,
                                         std::optional<Result<EngineSocket, std::error_code>>* out,
                                         std::optional<std::string>* error) {
  RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
  auto connecting = engine_connect_any(*engine, std::move(endpoints));
  auto got = co_await std::move(connecting);
  if (!got) error->emplace(error_text(got.error()));
  out->emplace(std::move(got));
}

TEST(RelayEngine, TriesEachAddressInOrder) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  auto open = net.listen();
  const Endpoint refused{kLoopback.address(), net.closed_port()};
  struct Case {
    const char* name;
    Endpoints endpoints;
    std::string error;  // "" when connected
  };
  const Case kCases[] = {
      {"the first refuses, the second serves", {refused, open.local_endpoint()}, ""},
      {"all refuse: the last error", {refused, refused}, os_text(asio::error::connection_refused)},
      {"nothing to try", {}, "could not resolve to any address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<EngineSocket, std::error_code>> got;
    std::optional<std::string> error;
    net.io.restart();
    net.spawn(try_engine_connect(c.endpoints, &got, &error));
    ASSERT_TRUE(net.run());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(error.value_or(""), c.error);
    if (c.error.empty()) {
      // The second address's listener has the connection.
      Socket accepted = open.accept();
      EXPECT_TRUE(accepted.is_open());
    }
  }
}

// Remembers that the engine said the upstream is connected.
struct Told final : ConnectWatch {
  void connected(const std::error_code& no_delay) noexcept override {
    told = true;
    no_delay_failed = static_cast<bool>(no_delay);
  }
  bool told = false;
  bool no_delay_failed = false;
};

asio::awaitable<void> relay_on_engine(EngineSocket down, Endpoints to, Told* watch,
                                      std::optional<Result<CopyCounts, std::error_code>>* out) {
  RelayEngine* engine = relay_engine(co_await asio::this_coro::executor);
  auto relaying = engine_relay(*engine, std::move(down), std::move(to), *watch);
  out->emplace(co_await std::move(relaying));
}

// Accepts one connection on `a` into `*s`, then reads to its end and replies.
asio::awaitable<void> serve_one(Acceptor* a, Socket* s, std::string reply, std::string* got) {
  auto [err, accepted] = co_await a->async_accept();
  if (err) co_return;
  *s = std::move(accepted);
  co_await reply_after_end(s, std::move(reply), got);
}

// Connect and copy as one operation: the client's bytes, sent before any upstream answered,
// reach the first upstream that does; when none does, the copy ends with the last connect's
// error and the watch never hears of a connection.
TEST(RelayEngine, RelaysThroughTheFirstUpstreamThatAnswers) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  (void)relay_engine(net.io.get_executor());
  auto front = net.listen();
  auto open = net.listen();
  const Endpoint refused{kLoopback.address(), net.closed_port()};
  const auto before = open_descriptors();
  struct Case {
    const char* name;
    Endpoints endpoints;
    std::string error;  // "" when connected
  };
  const Case kCases[] = {
      {"the first refuses, the second serves", {refused, open.local_endpoint()}, ""},
      {"all refuse: the last error", {refused, refused}, os_text(asio::error::connection_refused)},
      {"nothing to try", {}, "could not resolve to any address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<CopyCounts, std::error_code>> outcome;
    std::string at_client, at_server;
    Told watch;
    {
      Socket client(net.io), down(net.io), server(net.io);
      client.connect(front.local_endpoint());
      down = front.accept();
      down.non_blocking(true);
      EngineSocket handed(static_cast<platform::NativeSocket>(down.release()), false);
      net.io.restart();
      net.spawn(send_and_read(&client, "hello", &at_client));
      net.spawn(relay_on_engine(std::move(handed), c.endpoints, &watch, &outcome));
      if (c.error.empty()) net.spawn(serve_one(&open, &server, "world", &at_server));
      ASSERT_TRUE(net.run());
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(watch.told, c.error.empty());
    if (c.error.empty()) {
      ASSERT_TRUE(outcome->has_value()) << error_text(outcome->error());
      EXPECT_EQ((*outcome)->client_to_server, 5U);
      EXPECT_EQ((*outcome)->server_to_client, 5U);
      EXPECT_EQ(at_server, "hello");
      EXPECT_EQ(at_client, "world");
      EXPECT_FALSE(watch.no_delay_failed);
    } else {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(error_text(outcome->error()), c.error);
      EXPECT_EQ(at_client, "");  // closed without a byte
    }
    if (before) {
      EXPECT_EQ(open_descriptors(), before);
    }
  }
}

// The engine goes away while a connect is under way (towards a listener whose queue is full,
// so that the connect waits for its answer) and while a coroutine holds a connected socket no
// copy took: both sockets are closed, and nothing of them is left.
TEST(RelayEngine, ClosesWhatItHoldsWhenItGoesAway) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net peers;
  Acceptor full(peers.io, kLoopback.protocol());
  full.bind(kLoopback);
  full.listen(0);
  // Fill its queue: the connects after these wait for an answer that does not come.
  const Endpoint full_at = full.local_endpoint();
  std::vector<platform::NativeSocket> queued;
  for (int i = 0; i < 4; ++i) {
    auto started = platform::start_connect(full_at.data(), full_at.size());
    ASSERT_TRUE(started.has_value());
    queued.push_back(started->socket);
  }
  auto open = peers.listen();
  const auto before = open_descriptors();
  std::optional<std::string> pending, connected;
  std::optional<EngineSocket> kept;
  {
    asio::io_context relay_io(1);
    proxy::spawn(relay_io.get_executor(),
                 connect_on_engine(full.local_endpoint(), false, &pending, &kept));
    proxy::spawn(relay_io.get_executor(), [](Endpoint to, std::optional<std::string>* out)
                                              -> asio::awaitable<void> {
      std::optional<EngineSocket> held;
      co_await connect_on_engine(to, true, out, &held);
      // Holds the socket until the run time goes away.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }(open.local_endpoint(), &connected));
    for (int i = 0; i < 100 && !connected; ++i) relay_io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(connected, "");
    EXPECT_FALSE(pending.has_value());
  }
  Socket server = open.accept();
  std::string got;
  std::error_code end = asio::error::would_block;
  peers.spawn([](Socket* s, std::string* g, std::error_code* e) -> asio::awaitable<void> {
    *e = co_await read_to_end(*s, *g);
  }(&server, &got, &end));
  ASSERT_TRUE(peers.run());
  EXPECT_FALSE(end);
  server.close();
  if (before) {
    EXPECT_EQ(open_descriptors(), before);
  }
  for (platform::NativeSocket s : queued) platform::close_socket(s);
}

// More connections with news than one look at the poller returns: each is served.
TEST(RelayEngine, ServesMoreReadySocketsThanOnePollReturns) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  constexpr int kConnections = 100;
  std::vector<Wires> wires;
  std::vector<std::optional<Result<CopyCounts, std::error_code>>> results(kConnections);
  std::vector<std::string> at_client(kConnections), at_server(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    wires.push_back(connect_wires(net));
    // Both peers have spoken and ended their streams before any copy starts, so that every
    // socket is ready at the first look.
    asio::write(wires.back().client, asio::buffer(pattern(100, static_cast<unsigned>(i))));
    asio::write(wires.back().server, asio::buffer(pattern(50, static_cast<unsigned>(i))));
    wires.back().client.shutdown(Socket::shutdown_send);
    wires.back().server.shutdown(Socket::shutdown_send);
  }
  for (int i = 0; i < kConnections; ++i) {
    net.spawn(copy_into(&wires[i].down, &wires[i].up, CopyPath::best, &results[i]));
    net.spawn(read_to_end_into(&wires[i].client, &at_client[i]));
    net.spawn(read_to_end_into(&wires[i].server, &at_server[i]));
  }
  ASSERT_TRUE(net.run());
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value() && results[i]->has_value());
    EXPECT_EQ((*results[i])->client_to_server, 100U);
    EXPECT_EQ((*results[i])->server_to_client, 50U);
    EXPECT_EQ(at_server[i], pattern(100, static_cast<unsigned>(i)));
    EXPECT_EQ(at_client[i], pattern(50, static_cast<unsigned>(i)));
  }
}

// Sends `total` bytes in 1 MiB writes, then ends its stream.
asio::awaitable<void> send_bulk(Socket* s, std::size_t total) {
  const std::string block = pattern(1 << 20, 7);
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    auto [err, n] = co_await asio::async_write(*s, asio::buffer(block));
    if (err) co_return;
  }
  std::error_code ignored;
  s->shutdown(Socket::shutdown_send, ignored);
}

// Echoes one byte at a time, `rounds` times, then ends both streams; counts the rounds done.
asio::awaitable<void> ping(Socket* client, Socket* server, int rounds, int* done) {
  std::array<char, 1> b{'x'};
  for (; *done < rounds; ++*done) {
    if (std::get<0>(co_await asio::async_write(*client, asio::buffer(b)))) co_return;
    if (std::get<0>(co_await asio::async_read(*server, asio::buffer(b)))) co_return;
    if (std::get<0>(co_await asio::async_write(*server, asio::buffer(b)))) co_return;
    if (std::get<0>(co_await asio::async_read(*client, asio::buffer(b)))) co_return;
  }
  std::error_code ignored;
  client->shutdown(Socket::shutdown_send, ignored);
  server->shutdown(Socket::shutdown_send, ignored);
}

// A bulk transfer that always has more to read uses its budget turn after turn, yet resumes
// after every one and carries every byte, while a small exchange on the same engine is served
// in between. The peers run on a thread of their own, so that the bulk source never runs dry.
TEST(RelayEngine, BulkLinkYieldsToAnotherAndResumes) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  constexpr std::size_t kBulk = 64 << 20;
  asio::io_context relay_io(1), peers(1);
  Wires bulk = connect_wires(peers, relay_io), small = connect_wires(peers, relay_io);
  std::optional<Result<CopyCounts, std::error_code>> bulk_result, small_result;
  proxy::spawn(relay_io.get_executor(),
               copy_into(&bulk.down, &bulk.up, CopyPath::best, &bulk_result));
  proxy::spawn(relay_io.get_executor(),
               copy_into(&small.down, &small.up, CopyPath::best, &small_result));
  std::string at_client;
  std::size_t at_server = 0;
  int rounds = 0;
  proxy::spawn(peers.get_executor(), send_bulk(&bulk.client, kBulk));
  proxy::spawn(peers.get_executor(), [](Socket* s, std::size_t* got) -> asio::awaitable<void> {
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto [err, n] = co_await s->async_read_some(asio::buffer(buf));
      *got += n;
      if (err) co_return;
    }
  }(&bulk.server, &at_server));
  proxy::spawn(peers.get_executor(), [](Socket* s) -> asio::awaitable<void> {
    std::error_code ignored;
    s->shutdown(Socket::shutdown_send, ignored);
    co_return;
  }(&bulk.server));
  proxy::spawn(peers.get_executor(), read_to_end_into(&bulk.client, &at_client));
  proxy::spawn(peers.get_executor(), ping(&small.client, &small.server, 50, &rounds));
  std::thread relay([&relay_io] { relay_io.run_for(std::chrono::seconds(60)); });
  peers.run_for(std::chrono::seconds(60));
  relay.join();
  EXPECT_EQ(rounds, 50);
  ASSERT_TRUE(small_result.has_value() && small_result->has_value());
  ASSERT_TRUE(bulk_result.has_value() && bulk_result->has_value());
  EXPECT_EQ((*bulk_result)->client_to_server, kBulk);
  EXPECT_EQ(at_server, kBulk);
}

// The client resets while its bytes wait in the pipe and the server, which is not reading,
// has no room for them: the copy ends with the reset at once, not when the server reads.
TEST(RelayEngine, EndsWithAResetWhileItsBytesWaitForAFullDestination) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  for (CopyPath path : {CopyPath::best, CopyPath::no_pipes}) {
    SCOPED_TRACE(path == CopyPath::best ? "pipes" : "buffers");
    Net net;
    Wires w = connect_wires(net);
    std::error_code ignored;
    w.server.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
    w.up.set_option(asio::socket_base::send_buffer_size(4096), ignored);
    std::optional<Result<CopyCounts, std::error_code>> result;
    net.spawn(copy_into(&w.down, &w.up, path, &result));
    net.spawn([](Socket* client) -> asio::awaitable<void> {
      // Far more than the way to the server holds; then, once it is stuck, the reset.
      asio::steady_timer settle(client->get_executor(), std::chrono::milliseconds(100));
      std::string data = pattern(1 << 20, 3);
      client->non_blocking(true);
      std::error_code ec;
      client->write_some(asio::buffer(data), ec);
      co_await settle.async_wait(asio::use_awaitable);
      client->set_option(asio::socket_base::linger(true, 0), ec);
      client->close(ec);
    }(&w.client));
    // The server keeps its side open and never reads: only the reset can end the copy.
    ASSERT_TRUE(net.run());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(error_text(result->error()), os_text(asio::error::connection_reset));
  }
}

// Running out of memory inside the engine fails the connection concerned and no other: its
// sockets are closed, its outcome is the error, and a connection beside it is served.
TEST(RelayEngine, RunningOutOfMemoryFailsOnlyThatConnection) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  struct Case {
    const char* name;
    bool before_start;  // the connection's record; else the buffer it parks bytes in
  };
  const Case kCases[] = {{"no room for the connection's record", true},
                         {"no room to park the bytes a full destination has not taken", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Net net;
    (void)relay_engine(net.io.get_executor());  // its descriptors are made before the count
    const auto before = open_descriptors();
    std::optional<Result<CopyCounts, std::error_code>> failing, beside;
    std::string at_failing_server, at_failing_client, beside_at_server, beside_at_client;
    {
      Wires w = connect_wires(net), other = connect_wires(net);
      std::error_code ignored;
      w.up.set_option(asio::socket_base::send_buffer_size(4096), ignored);
      w.server.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
      if (c.before_start) fail_engine_allocations_for_testing(1);
      net.spawn(copy_into(&w.down, &w.up, CopyPath::no_pipes, &failing));
      net.spawn(copy_into(&other.down, &other.up, CopyPath::no_pipes, &beside));
      if (!c.before_start) {
        // Once both copies have started.
        net.spawn([]() -> asio::awaitable<void> {
          fail_engine_allocations_for_testing(1);
          co_return;
        }());
      }
      net.spawn(send_and_read(&w.client, pattern(1 << 20, 1), &at_failing_client));
      // The failing connection's server reads late, after the relay has had to park bytes.
      net.spawn(read_late(&w.server, "", &at_failing_server));
      net.spawn(send_and_read(&other.client, pattern(100000, 2), &beside_at_client));
      net.spawn(send_and_read(&other.server, pattern(3000, 3), &beside_at_server));
      const bool ran = net.run();
      fail_engine_allocations_for_testing(0);
      ASSERT_TRUE(ran);
    }
    ASSERT_TRUE(failing.has_value());
    ASSERT_FALSE(failing->has_value());
    EXPECT_EQ(error_text(failing->error()), os_text(asio::error::no_memory));
    ASSERT_TRUE(beside.has_value() && beside->has_value());
    EXPECT_EQ(beside_at_server, pattern(100000, 2));
    EXPECT_EQ(beside_at_client, pattern(3000, 3));
    if (before) {
      EXPECT_EQ(open_descriptors(), before);
    }
  }
}

// Counts the connections one engine hands over, checking that each arrives non-blocking, and
// closes them.
class CountingSink final : public AcceptSink {
 public:
  void accepted(EngineSocket connection, const Endpoint&) noexcept override {
    const platform::NativeSocket s = connection.release();
    std::array<char, 16> buffer;
    auto got = platform::read_some(s, buffer);
    // Nothing was sent yet: a blocking socket would wait here instead.
    if (!got && platform::would_block(got.error())) ++non_blocking;
    ++taken;
    platform::close_socket(s);
  }
  void failed(const std::error_code&) noexcept override { ++failures; }

  std::atomic<int> taken{0};
  std::atomic<int> non_blocking{0};
  std::atomic<int> failures{0};
};

// Runs `f` on the thread of `ex` and waits for it, for at most five seconds.
template <class F>
bool run_on(const asio::any_io_executor& ex, F f) {
  std::promise<void> done;
  auto ran = done.get_future();
  asio::post(ex, [&] {
    f();
    done.set_value();
  });
  return ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Several engines accept from one listening socket: every connection is handed over once, by
// one of them, and once they all let go the socket is closed and refuses.
TEST(RelayEngine, EnginesShareAListeningSocketAndLetItGo) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  constexpr int kClients = 40;
  Workers workers(2);
  Net net;
  // The engines and the test's own reactor are made before the count.
  for (const auto& w : workers.executors()) (void)relay_engine(w);
  (void)net.listen();
  const auto before = open_descriptors();
  Endpoint at;
  std::vector<std::shared_ptr<CountingSink>> sinks;
  {
    Acceptor acceptor = net.listen();
    acceptor.non_blocking(true);
    at = acceptor.local_endpoint();
    auto listener = std::make_shared<const EngineListener>(
        static_cast<platform::NativeSocket>(acceptor.release()));
    for (const auto& w : workers.executors()) {
      auto sink = std::make_shared<CountingSink>();
      sinks.push_back(sink);
      ASSERT_TRUE(run_on(w, [&] {
        auto listening = engine_listen(*relay_engine(w), listener, sink);
        EXPECT_TRUE(listening.has_value());
      }));
    }
    std::vector<asio::ip::tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(net.io);
      clients.back().connect(at);
    }
    auto taken = [&] { return sinks[0]->taken + sinks[1]->taken; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (taken() < kClients && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(taken(), kClients);
    EXPECT_EQ(sinks[0]->non_blocking + sinks[1]->non_blocking, kClients);
    EXPECT_EQ(sinks[0]->failures + sinks[1]->failures, 0);
    // Each client's connection was closed by the sink: it reads the end of the stream.
    for (auto& c : clients) {
      std::array<char, 1> b;
      std::error_code ec;
      c.read_some(asio::buffer(b), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
    for (const auto& w : workers.executors()) {
      ASSERT_TRUE(run_on(w, [&] { stop_engine_listening(*relay_engine(w), *listener); }));
    }
  }
  asio::ip::tcp::socket late(net.io);
  std::error_code refused;
  late.connect(at, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  late.close();
  if (before) {
    EXPECT_EQ(open_descriptors(), before);
  }
}

// Counts what an engine hands over, and how many connections it had handed over when the turn
// in which an accept failed was over.
class FailureSink final : public AcceptSink {
 public:
  explicit FailureSink(asio::any_io_executor engine) : engine_(std::move(engine)) {}
  void accepted(EngineSocket, const Endpoint&) noexcept override { ++taken; }
  void failed(const std::error_code&) noexcept override {
    ++failures;
    // Runs after the turn, before any pause the failure started can have run out: the timer
    // that ends it is started after this is queued.
    asio::post(engine_, [this] { taken_after_the_turn = taken.load(); });
  }

  std::atomic<int> taken{0};
  std::atomic<int> failures{0};
  std::atomic<int> taken_after_the_turn{-1};

 private:
  asio::any_io_executor engine_;
};

// An accept that fails for any reason but a client that left before it is reported and
// pauses the listening socket, as a shortage does, so that the same failure is not met again
// and again in the same turn: the client waiting behind it is taken only after the pause. A
// client that left is no failure: the next is taken at once.
TEST(EngineListener, AcceptFailuresPauseUnlessTheClientLeft) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  struct Case {
    const char* name;
    std::errc error;
    bool pauses;
  };
  const Case kCases[] = {
      {"protocol error", std::errc::protocol_error, true},
      {"not permitted (a firewall rule)", std::errc::operation_not_permitted, true},
      {"out of descriptors", std::errc::too_many_files_open, true},
      {"out of buffers", std::errc::no_buffer_space, true},
      {"the client left first", std::errc::connection_aborted, false},
  };
  Workers workers(1);
  const auto w = workers.executors().front();
  (void)relay_engine(w);
  Net net;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Acceptor acceptor = net.listen();
    acceptor.non_blocking(true);
    const Endpoint at = acceptor.local_endpoint();
    auto listener = std::make_shared<const EngineListener>(
        static_cast<platform::NativeSocket>(acceptor.release()));
    auto sink = std::make_shared<FailureSink>(w);
    // Queued before the engine looks: its first accept fails, its second takes the client.
    asio::ip::tcp::socket client(net.io);
    client.connect(at);
    fail_engine_accepts_for_testing(1, static_cast<int>(c.error));
    ASSERT_TRUE(run_on(w, [&] { EXPECT_TRUE(engine_listen(*relay_engine(w), listener, sink)); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sink->taken < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fail_engine_accepts_for_testing(0, 0);
    ASSERT_TRUE(run_on(w, [&] { stop_engine_listening(*relay_engine(w), *listener); }));
    EXPECT_EQ(sink->taken, 1);
    EXPECT_EQ(sink->failures, c.pauses ? 1 : 0);
    if (c.pauses) {
      EXPECT_EQ(sink->taken_after_the_turn, 0);
    }
  }
}

// Every engine that watches a listening socket, and the forwarder's connections, share the
// socket's one pause (see AcceptPause): a pause one of them starts holds off every other.
TEST(EngineListener, SharesThePauseItIsGiven) {
  if (!platform::Poller::supported()) GTEST_SKIP() << "no relay engine on this system";
  Net net;
  auto pause = std::make_shared<AcceptPause>();
  const EngineListener listener(static_cast<platform::NativeSocket>(net.listen().release()),
                                pause);
  const auto now = AcceptPause::Clock::now();
  EXPECT_EQ(&listener.pause(), pause.get());
  EXPECT_EQ(pause->start(now), std::chrono::milliseconds(5));
  EXPECT_EQ(listener.pause().left(now), std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace vantor::proxy

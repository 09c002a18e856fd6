/*
 * Answers scrapes over HTTP on one thread. start binds a listener for each resolved address and
 * spawns an accept loop on it; the loop turns admitted clients into serve coroutines, which read a
 * head, answer it and send the reply until the client, a timeout or an error ends the connection.
 * They all run on the server's single io_context thread, so the count in `serving` needs no lock.
 * Socket and timer errors come back as tuple values through Token instead of being thrown.
 */
#include "metrics/server.h"

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <variant>

#include "logging/log.h"
#include "metrics/http_request.h"
#include "platform/sockets.h"
#include "proxy/address.h"
#include "proxy/error.h"
#include "proxy/lookup/resolve.h"
#include "proxy/spawn.h"

namespace vantor::metrics {
namespace {

using namespace asio::experimental::awaitable_operators;
using Token = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
using Socket = Token::as_default_on_t<asio::ip::tcp::socket>;
using Acceptor = Token::as_default_on_t<asio::ip::tcp::acceptor>;
using Timer = Token::as_default_on_t<asio::steady_timer>;

constexpr std::string_view kTarget = "vantor::metrics";
constexpr int kBacklog = 64;

// What every connection of the server shares; used on the server's thread only.
struct Shared {
  Registry* registry;
  std::shared_ptr<const proxy::ClientPolicy> policy;
  std::shared_ptr<int> serving;  // connections served now
};

// Reads until `buffer` holds a request head, the head grows past its limit, the client ends
// its stream or the deadline passes.
asio::awaitable<ReadOutcome> read_head(Socket& s, std::string& buffer, Timer& deadline) {
  std::array<char, 2048> chunk;
  for (;;) {
    // Parsing comes before reading, as bytes left over from the previous request may already hold
    // a whole head.
    ReadOutcome got = read_request(buffer);
    if (!std::holds_alternative<Incomplete>(got)) co_return got;
    // One byte past the limit may be stored, enough to tell an oversized head from one that just
    // fits. The buffer grows nowhere else and so stays within that size, which keeps the unsigned
    // subtraction from wrapping.
    std::size_t room = std::min(chunk.size(), kMaxRequestHead + 1 - buffer.size());
    auto reading = s.async_read_some(asio::buffer(chunk.data(), room));
    // The timer's expiry is set once per head, so waiting again gives no extra time to a client
    // that sends byte by byte.
    auto waiting = deadline.async_wait();
    // Whichever ends first cancels the other. A failed read also ends the race, as its error is a
    // value in the tuple and not an exception.
    auto first = co_await (std::move(reading) || std::move(waiting));
    if (first.index() == 1) co_return TooLarge{};  // out of time: closed like an oversized head
    auto [ec, n] = std::get<0>(first);
    if (ec || n == 0) co_return TooLarge{};
    buffer.append(chunk.data(), n);
  }
}

// Writes `head` and `body`; false when that fails or takes past kWriteTimeout.
asio::awaitable<bool> send(Socket& s, std::string head, std::string body) {
  Timer deadline(s.get_executor(), kWriteTimeout);
  // The buffers only point at the strings, which live in this coroutine's frame until the write
  // has ended.
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  auto writing = asio::async_write(s, parts, Token());
  auto waiting = deadline.async_wait();
  auto first = co_await (std::move(writing) || std::move(waiting));
  if (first.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(first);
  co_return !ec;
}

// The status and body of the answer to `r`.
std::pair<int, std::string> answer(const Request& r, Registry& registry) {
  // The path is checked before the method, so an unknown path gets 404 whatever the method, and
  // the registry renders only for a 200.
  if (r.path != "/metrics") return {404, error_body(404)};
  if (r.method == Method::other) return {405, error_body(405)};
  return {200, registry.render()};
}

asio::awaitable<void> serve(Socket s, Shared shared) {
  ++*shared.serving;
  // The destructor gives the place back on every way out, including when a suspended coroutine is
  // destroyed.
  struct Release {
    std::shared_ptr<int> serving;
    ~Release() { --*serving; }
  } release{shared.serving};
  std::string buffer;
  for (;;) {
    Timer deadline(s.get_executor(), kHeadTimeout);
    auto reading = read_head(s, buffer, deadline);
    ReadOutcome got = co_await std::move(reading);
    if (std::holds_alternative<TooLarge>(got)) co_return;
    if (std::holds_alternative<Malformed>(got)) {
      auto body = error_body(400);
      auto sending = send(s, response_head(400, body.size(), false, 1), body);
      co_await std::move(sending);
      co_return;
    }
    const Request& r = std::get<Request>(got);
    auto [status, body] = answer(r, *shared.registry);
    auto head = response_head(status, body.size(), r.keep_alive, r.minor_version);
    // The length in `head` was taken before this, so the reply to HEAD states the size that GET
    // would send.
    if (r.method == Method::head) body.clear();
    bool keep = r.keep_alive;
    // Only the answered head goes: with 300 bytes in the buffer and r.size 180, the 120 left begin
    // the next request.
    buffer.erase(0, r.size);
    auto sending = send(s, std::move(head), std::move(body));
    if (!co_await std::move(sending) || !keep) co_return;
  }
}

asio::awaitable<void> accept_loop(Acceptor acceptor, Shared shared) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept();
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a moment rather than spin.
      Timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait();
      continue;
    }
    std::error_code peer_ec;
    auto peer = s.remote_endpoint(peer_ec);
    // All listeners share the count, so kMaxScrapers bounds the whole server, not each address.
    if (peer_ec || !proxy::admits(*shared.policy, peer.address()) ||
        *shared.serving >= kMaxScrapers) {
      continue;  // closed as `s` goes
    }
    proxy::spawn(acceptor.get_executor(), serve(Socket(std::move(s)), shared));
  }
}

std::optional<Acceptor> listen_on(asio::io_context& io, const proxy::Endpoint& at,
                                  std::error_code& ec) {
  Acceptor acceptor(io);
  // Each step runs only while ec is clear, so the caller gets the first error; prepare_listener
  // needs the open socket and comes before bind.
  acceptor.open(at.protocol(), ec);
  if (!ec) {
    auto native = static_cast<platform::NativeSocket>(acceptor.native_handle());
    if (auto set = platform::prepare_listener(native); !set) ec = proxy::os_error(set.error());
  }
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

}  // namespace

bool operator==(const Endpoint& a, const Endpoint& b) {
  auto same_ranges = [](const std::vector<proxy::AddressRange>& x,
                        const std::vector<proxy::AddressRange>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].address != y[i].address || x[i].prefix != y[i].prefix) return false;
    }
    return true;
  };
  // An absent allow list differs from an empty one, and checking this first lets the next line
  // dereference both.
  if (a.listen != b.listen || a.policy.allow.has_value() != b.policy.allow.has_value())
    return false;
  if (a.policy.allow && !same_ranges(*a.policy.allow, *b.policy.allow)) return false;
  return same_ranges(a.policy.deny, b.policy.deny);
}

std::unique_ptr<Server> Server::start(const Endpoint& at, Registry& registry) {
  std::unique_ptr<Server> server(new Server(at));
  auto looked_up = proxy::lookup(at.listen);
  if (!looked_up) {
    logging::log(logging::Level::Error, kTarget, "Failed to resolve {}: {}", at.listen,
                 proxy::error_text(looked_up.error()));
  }
  Shared shared{&registry, std::make_shared<const proxy::ClientPolicy>(at.policy),
                std::make_shared<int>(0)};
  for (const proxy::Endpoint& address : looked_up ? *looked_up : proxy::Endpoints{}) {
    std::error_code ec;
    auto acceptor = listen_on(server->io_, address, ec);
    if (!acceptor) {
      logging::log(logging::Level::Error, kTarget, "Failed to start metrics listener on {}: {}",
                   proxy::to_text(address), proxy::error_text(ec));
      continue;
    }
    logging::log(logging::Level::Info, kTarget, "Serving metrics on {}", proxy::to_text(address));
    proxy::spawn(server->io_.get_executor(), accept_loop(std::move(*acceptor), shared));
  }
  try {
    server->thread_ = std::thread([s = server.get()] {
      // Without the guard, run would return at once when no address could be bound. The raw
      // pointer stays valid because the destructor joins the thread before the members go.
      auto work = asio::make_work_guard(s->io_);
      s->io_.run();
    });
  } catch (const std::system_error& e) {
    logging::log(logging::Level::Error, kTarget, "Failed to start the metrics thread: {}",
                 e.what());
    return nullptr;
  }
  return server;
}

Server::~Server() {
  // stop makes run return despite the work guard, once a handler in progress has finished, and
  // join waits for that. The thread is not joinable when start could not create it.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantor::metrics

#include "proxy/forwarder/header_intake.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <vector>

namespace vantor::proxy {
namespace {

IntakeFailure failed(IntakeFault fault, std::string_view why = {}) {
  IntakeFailure f;
  f.fault = fault;
  f.why = why;
  return f;
}

IntakeFailure failure_of(const HeaderFault& f) {
  switch (f.kind) {
    case HeaderFaultKind::missing:
      return failed(IntakeFault::missing);
    case HeaderFaultKind::malformed:
      return failed(IntakeFault::malformed, f.why);
    case HeaderFaultKind::too_long:
      break;
  }
  return failed(IntakeFault::too_long);
}

IntakeFailure truncated(const std::error_code& ec, std::size_t received) {
  IntakeFailure f = failed(IntakeFault::truncated);
  f.error = ec;
  f.received = received;
  return f;
}

// Takes `n` bytes that a peek has shown are in the socket into `to`.
std::error_code consume(Socket& s, std::uint8_t* to, std::size_t n) {
  while (n > 0) {
    std::error_code ec;
    const std::size_t got = s.receive(asio::buffer(to, n), 0, ec);
    if (ec) return ec;
    if (got == 0) return asio::error::eof;
    to += got;
    n -= got;
  }
  return {};
}

// Peeks at what has come and takes only what the parser has seen to be header bytes: all of
// it while the header is incomplete, and exactly the header once it is whole.
asio::awaitable<Result<ReceivedHeader, IntakeFailure>> read_whole(Socket& s) {
  std::vector<std::uint8_t> bytes;
  std::size_t taken = 0;
  std::size_t need = 1;
  std::error_code ec;
  s.non_blocking(true, ec);
  if (ec) co_return Err{truncated(ec, 0)};
  for (;;) {
    // A v1 header ends wherever its CR LF comes: look as far as the longest one could go.
    bytes.resize(std::max(need, kV1HeaderMax));
    const std::size_t seen = s.receive(asio::buffer(bytes.data() + taken, bytes.size() - taken),
                                       Socket::message_peek, ec);
    // A balancer sends its header at once, so it has mostly come by now: the wait is for the
    // rest.
    if (ec == asio::error::would_block) {
      auto [waited] = co_await s.async_wait(Socket::wait_read);
      if (waited) co_return Err{truncated(waited, taken)};
      continue;
    }
    // Asio reports a stream's end as an error; here it is the balancer closing.
    if (ec == asio::error::eof) co_return Err{truncated({}, taken)};
    if (ec || seen == 0) co_return Err{truncated(ec, taken)};
    const HeaderScan scan = scan_proxy_header({bytes.data(), taken + seen});
    if (auto* fault = std::get_if<HeaderFault>(&scan)) co_return Err{failure_of(*fault)};
    if (auto* header = std::get_if<ReceivedHeader>(&scan)) {
      if (auto err = consume(s, bytes.data() + taken, header->size - taken)) {
        co_return Err{truncated(err, taken)};
      }
      co_return *header;
    }
    need = std::get<HeaderIncomplete>(scan).need;
    if (auto err = consume(s, bytes.data() + taken, seen)) co_return Err{truncated(err, taken)};
    taken += seen;
  }
}

// Ends the wait of read_whole() when `limit` has passed. Cancelling the socket's operations
// as well as this one's partner ends the wait where the system cannot cancel one operation.
asio::awaitable<void> expire(Socket& s, std::chrono::steady_clock::duration limit) {
  Timer timer(co_await asio::this_coro::executor, limit);
  auto [err] = co_await timer.async_wait();
  if (err) co_return;
  std::error_code ignored;
  s.cancel(ignored);
}

}  // namespace

asio::awaitable<Result<ReceivedHeader, IntakeFailure>> read_proxy_header(
    Socket& s, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Named first: GCC 12 may destroy a temporary argument of a coroutine call inside co_await
  // twice.
  auto racing = read_whole(s) || expire(s, limit);
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return Err{failed(IntakeFault::late)};
  co_return std::get<0>(std::move(first));
}

}  // namespace vantor::proxy

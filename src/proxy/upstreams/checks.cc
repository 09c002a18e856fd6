#include "proxy/upstreams/checks.h"

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "proxy/error.h"
#include "proxy/lookup/resolve.h"
#include "proxy/socket.h"
#include "proxy/spawn.h"
#include "proxy/upstreams/connect.h"

namespace vantor::proxy {
namespace {

// One check of `address`: the error that made it fail, or none for a pass.
asio::awaitable<std::error_code> check_once(std::string address, std::chrono::milliseconds timeout,
                                            BlockingPool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto endpoints = co_await resolve(std::move(address), pool);
  if (!endpoints) co_return endpoints.error();
  if (passed(deadline)) co_return make_error(Errc::timed_out);
  auto connecting = connect_any(std::move(*endpoints), deadline);
  auto s = co_await std::move(connecting);
  if (!s) co_return s.error();
  std::error_code ignored;
  s->close(ignored);
  co_return std::error_code{};
}

// Checks upstream `i` of `group` every interval, the first after `offset`, until `checks` is
// stopped or the run time ends.
asio::awaitable<void> check_loop(std::shared_ptr<UpstreamGroup> group, std::size_t i,
                                 std::chrono::milliseconds offset,
                                 std::shared_ptr<const HealthChecks> checks, BlockingPool* pool) {
  const HealthSettings settings = *group->settings().health;
  Timer timer(co_await asio::this_coro::executor);
  auto wait = offset;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait();
    if (checks->stopped()) co_return;
    const auto started = std::chrono::steady_clock::now();
    auto checking = check_once(group->member(i).spec.address, settings.timeout, *pool);
    auto failure = co_await std::move(checking);
    if (checks->stopped()) co_return;
    group->checked(i, !failure, failure ? error_text(failure) : std::string());
    // The next check one interval after this one started, however long it took.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    wait = took < settings.interval ? settings.interval - took : std::chrono::milliseconds(0);
  }
}

}  // namespace

std::shared_ptr<HealthChecks> start_health_checks(std::shared_ptr<UpstreamGroup> group,
                                                  asio::any_io_executor io, BlockingPool* pool) {
  if (!group->settings().health || !group->learns()) return nullptr;
  auto checks = std::make_shared<HealthChecks>();
  const auto interval = group->settings().health->interval;
  const auto n = static_cast<std::int64_t>(group->size());
  for (std::size_t i = 0; i < group->size(); ++i) {
    // Spread over the interval, so that the upstreams are not all checked at one moment.
    const auto offset = interval * static_cast<std::int64_t>(i) / n;
    auto strand = asio::make_strand(io);
    spawn(strand, check_loop(group, i, offset, checks, pool));
  }
  return checks;
}

}  // namespace vantor::proxy

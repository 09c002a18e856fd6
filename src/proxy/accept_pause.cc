#include "proxy/accept_pause.h"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "platform/sockets.h"
#include "proxy/socket.h"

namespace vantor::proxy {
namespace {

// Room for lengths up to 4095 ms; what is left holds 2^52 microseconds, over a century.
constexpr int kLengthBits = 12;
constexpr std::uint64_t kLengthMask = (std::uint64_t{1} << kLengthBits) - 1;
static_assert(kLongestAcceptPause.count() <= static_cast<std::int64_t>(kLengthMask));

constexpr std::uint64_t kIdle = static_cast<std::uint64_t>(kFirstAcceptPause.count());

std::uint64_t end_of(std::uint64_t state) { return state >> kLengthBits; }
std::uint64_t length_of(std::uint64_t state) { return state & kLengthMask; }

}  // namespace

bool is_resource_shortage(const std::error_code& ec) {
  // Asio reports socket errors in a system category of its own: errno, or the WSA or Win32 code.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return platform::out_of_resources({ec.value()});
  }
  return ec == std::errc::too_many_files_open_in_system || ec == std::errc::not_enough_memory ||
         ec == std::errc::no_buffer_space || ec == std::errc::too_many_files_open;
}

bool client_left_before_accept(const std::error_code& ec) {
  return ec == asio::error::connection_aborted;
}

std::uint64_t AcceptPause::micros_since_origin(Clock::time_point now) const {
  if (now <= origin_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - origin_).count());
}

std::chrono::nanoseconds AcceptPause::left(Clock::time_point now) const {
  const std::uint64_t end = end_of(state_.load(std::memory_order_relaxed));
  const std::uint64_t at = micros_since_origin(now);
  if (end <= at) return {};
  return std::chrono::microseconds(end - at);
}

std::chrono::nanoseconds AcceptPause::start(Clock::time_point now, bool* began) {
  const std::uint64_t at = micros_since_origin(now);
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  if (began) *began = false;
  for (;;) {
    if (end_of(state) > at) return std::chrono::microseconds(end_of(state) - at);
    const std::chrono::milliseconds length(length_of(state));
    const std::uint64_t end =
        at + static_cast<std::uint64_t>(std::chrono::microseconds(length).count());
    const auto following = static_cast<std::uint64_t>(next_accept_pause(length).count());
    if (state_.compare_exchange_weak(state, (end << kLengthBits) | following,
                                     std::memory_order_relaxed)) {
      if (began) *began = true;
      return length;
    }
  }
}

void AcceptPause::accepted() {
  // Read first: a store on every accept would pass the cache line between the engines.
  if (state_.load(std::memory_order_relaxed) == kIdle) return;
  state_.store(kIdle, std::memory_order_relaxed);
}

std::optional<std::chrono::nanoseconds> UpstreamWaits::next(AcceptPause::Clock::time_point now) {
  if (!first_) first_ = now;
  if (now - *first_ >= kLongestUpstreamWait) return std::nullopt;
  return pause_->start(now);
}

asio::awaitable<bool> wait_for_resources(UpstreamWaits& waits) {
  auto wait = waits.next(AcceptPause::Clock::now());
  if (!wait) co_return false;
  Timer pause(co_await asio::this_coro::executor, *wait);
  co_await pause.async_wait();
  co_return true;
}

}  // namespace vantor::proxy

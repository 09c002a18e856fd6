// The pause before accepting again after the system ran short of descriptors or memory, or an
// accept failed in another way that retrying at once would only repeat, for the run time's
// accept loops and the relay engines' accepts alike: 5 ms, twice as long each time the trouble
// is met again, at most 1 s, so that it neither burns a core nor floods the log; an accept that
// goes through starts over. A client whose upstream socket cannot be made for want of
// descriptors starts the same pause, and waits in it.
//
// One AcceptPause belongs to one listening socket and is shared by every engine and loop that
// accepts from it and by the connections they take: any thread may call it.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

namespace vantor::proxy {

inline constexpr std::chrono::milliseconds kFirstAcceptPause{5};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// How long a client waits, in pauses, for descriptors to make its upstream socket before it is
// given up: bounded, so that clients that hold every spare descriptor between them, each
// waiting for one more, cannot keep a forwarder from accepting for good.
inline constexpr std::chrono::seconds kLongestUpstreamWait{10};
// How long a listening socket that is being closed waits, in pauses, for descriptors to take
// the clients already queued on it: bounded, since its address stays taken meanwhile, and a
// reload waits for it.
inline constexpr std::chrono::seconds kLongestQueueWait{5};

// The pause that follows one of `length` while the shortage lasts.
constexpr std::chrono::milliseconds next_accept_pause(std::chrono::milliseconds length) {
  return std::min(length * 2, kLongestAcceptPause);
}

// True for errors that come from a lack of resources (descriptors, buffers, memory), which
// retrying at once cannot cure.
bool is_resource_shortage(const std::error_code& ec);

// Whether an accept that failed with `ec` is followed at once by the next, without a line: the
// client left before it was accepted. Every other failure is logged and starts the pause,
// since retrying at once would only meet it again: a shortage, or EPROTO, EPERM and the like.
bool client_left_before_accept(const std::error_code& ec);

// The pause of one listening socket. Its state (when the pause under way ends, and how long
// the next one lasts) is one atomic word that every change replaces in one step, so that
// engines that meet a shortage together start one pause between them, doubled once.
class AcceptPause {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AcceptPause(Clock::time_point origin = Clock::now()) : origin_(origin) {}
  AcceptPause(const AcceptPause&) = delete;
  AcceptPause& operator=(const AcceptPause&) = delete;

  // What is left at `now` of the pause under way; zero when there is none.
  std::chrono::nanoseconds left(Clock::time_point now) const;
  // Trouble met at `now`: starts the next pause unless one is under way, which the caller then
  // joins; what is left of the pause the caller is in (never zero).
  std::chrono::nanoseconds start(Clock::time_point now) { return start(now, nullptr); }
  // The same; `*began` says whether this call started the pause rather than joined it.
  std::chrono::nanoseconds start(Clock::time_point now, bool* began);
  // An accept went through: the next trouble starts again from the shortest pause.
  void accepted();

 private:
  std::uint64_t micros_since_origin(Clock::time_point now) const;

  const Clock::time_point origin_;
  // The end of the pause under way in microseconds after origin_ (0: none yet) above the low
  // 12 bits, which hold the next pause's length in milliseconds.
  std::atomic<std::uint64_t> state_{static_cast<std::uint64_t>(kFirstAcceptPause.count())};
};

// The waits of one client whose upstream socket cannot be made for want of descriptors,
// buffers or memory. Each wait is the accept pause of the client's listening socket (started
// when none is under way), so that no more clients are taken while it lasts; the client is
// given up once it has waited kLongestUpstreamWait. Used by one connection's task only.
class UpstreamWaits {
 public:
  explicit UpstreamWaits(AcceptPause& pause) : pause_(&pause) {}
  // After a shortage met at `now`: how long to wait before trying the same address again, or
  // nothing when the client has waited long enough.
  std::optional<std::chrono::nanoseconds> next(AcceptPause::Clock::time_point now);

 private:
  AcceptPause* pause_;
  std::optional<AcceptPause::Clock::time_point> first_;
};

// Waits on the calling coroutine's executor as `waits` says after a shortage of resources:
// true once the wait is over, false at once when the client has waited long enough.
asio::awaitable<bool> wait_for_resources(UpstreamWaits& waits);

}  // namespace vantor::proxy

#include "proxy/portable/copy.h"

#include <array>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/keepalive.h"
#include "platform/sockets.h"
#include "proxy/error.h"
#include "proxy/portable/buffers.h"
#include "proxy/portable/sweep.h"

namespace vantor::proxy {
namespace {

using Outcome = Result<CopyCounts, std::error_code>;

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes what `to` takes of `bytes` now: the count, 0 when it takes nothing yet.
std::size_t write_now(Socket& to, std::span<const char> bytes, std::error_code& ec) {
  const std::size_t n = to.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!would_block(ec)) return n;
  ec.clear();
  return 0;
}

// One direction, from its source to its destination.
struct Direction {
  Direction(Socket& source, Socket& destination) : from(&source), to(&destination) {}
  // Adds `n` to the bytes moved: only this direction writes them, the sweep only reads.
  void add(std::size_t n) {
    moved.store(moved.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t count() const { return moved.load(std::memory_order_relaxed); }

  Socket* from;
  Socket* to;
  std::atomic<std::uint64_t> moved{0};
  std::atomic<bool> ended{false};  // the source's end was passed on
  LentChunk rest;  // what the destination did not take at once, while its write is under way
  std::size_t rest_size = 0;
};

// Both directions of a connection and the handler of the coroutine that waits for their end.
// The handler of each pending operation holds a share of it: should the io_context go away
// with the copy under way, the last of them frees it, and the waiting coroutine with it.
template <class Handler>
class Copy final : public Swept, public std::enable_shared_from_this<Copy<Handler>> {
 public:
  Copy(Socket& down, Socket& up, const CopyLimits& limits, Handler handler, EntryMeter* meter)
      : Swept(limits),
        directions_{Direction(down, up), Direction(up, down)},
        meter_(meter),
        handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_)),
        limits_(limits) {}

  ~Copy() override {
    if (sweep_) sweep_->remove(*this);
  }

  std::uint64_t moved() const override { return directions_[0].count() + directions_[1].count(); }
  bool half_closed() const override {
    return directions_[0].ended.load(std::memory_order_relaxed) !=
           directions_[1].ended.load(std::memory_order_relaxed);
  }
  // The copy may be on its way out: it is then not resumed.
  void expire(Expiry why) override {
    auto self = this->weak_from_this().lock();
    if (!self) return;
    asio::post(executor_, [self = std::move(self), why] { self->time_out(why); });
  }

  void start() {
    if (limits_.keepalive) {
      // A keep-alive the system refuses leaves the connection as it would be without one.
      for (Direction& d : directions_) {
        const auto handle = static_cast<platform::NativeSocket>(d.from->native_handle());
        (void)platform::set_keepalive(handle, *limits_.keepalive);
      }
    }
    if (limits_.times_out()) {
      sweep_ = &portable_sweep(directions_[0].from->get_executor());
      sweep_->add(*this, limits_, directions_[0].from->get_executor());
    }
    // Reads and writes that cannot go on at once end with would_block instead of waiting for
    // the socket; Asio's own waits and writes go on as before.
    std::error_code ec;
    directions_[0].from->non_blocking(true, ec);
    if (!ec) directions_[1].from->non_blocking(true, ec);
    if (ec) return fail_both(ec);
    for (Direction& d : directions_) wait(d);
  }

 private:
  // Completions run on the waiting coroutine's executor, so that both directions, which share
  // the sockets, never run at once.
  template <class F>
  auto on_executor(F f) {
    return asio::bind_executor(executor_, std::move(f));
  }

  void wait(Direction& d) {
    d.from->async_wait(Socket::wait_read,
                       on_executor([self = this->shared_from_this(), dir = &d](std::error_code ec) {
                         self->on_readable(*dir, ec);
                       }));
  }

  void on_readable(Direction& d, std::error_code ec) {
    if (ec) return fail(ec);
    std::span<char> scratch = scratch_chunk();
    const std::size_t n = d.from->read_some(asio::buffer(scratch.data(), scratch.size()), ec);
    if (ec == asio::error::eof) return pass_end_on(d);
    // The wait also ends for an end of stream or an error, and now and then with nothing to
    // read at all: then it starts again.
    if (would_block(ec)) return wait(d);
    if (ec) return fail(ec);
    const std::size_t taken = write_now(*d.to, scratch.first(n), ec);
    add_moved(d, taken);
    if (ec) return fail(ec);
    if (taken == n) return wait(d);
    // The scratch chunk is the next read's, of any connection of this thread.
    d.rest = lend_chunk(scratch.subspan(taken, n - taken));
    d.rest_size = n - taken;
    asio::async_write(*d.to, asio::buffer(d.rest.data(), d.rest_size),
                      on_executor([self = this->shared_from_this(), dir = &d](std::error_code e,
                                                                              std::size_t written) {
                        self->on_written(*dir, e, written);
                      }));
  }

  void on_written(Direction& d, std::error_code ec, std::size_t written) {
    add_moved(d, written);
    // async_write stops without an error when the destination takes zero bytes.
    if (!ec && written < d.rest_size) ec = make_error(Errc::write_zero);
    d.rest = LentChunk();
    if (ec) return fail(ec);
    wait(d);
  }

  // A connection may move between threads on a strand: the tallies are those of the thread
  // that writes.
  // One count per connection, which the sweep reads too; the entry's tally is per thread.
  void add_moved(Direction& d, std::size_t n) {
    d.add(n);
    count_bytes(meter_, &d == &directions_[0] ? kToUpstream : kToDownstream, n);
  }

  // Passes the end of `d`'s source on to its destination; the direction is then done.
  void pass_end_on(Direction& d) {
    std::error_code ec;
    d.to->shutdown(Socket::shutdown_send, ec);
    // The peer may have gone already; its end of stream then needs no passing on.
    if (ec && ec != asio::error::not_connected) return fail(ec);
    d.ended.store(true, std::memory_order_relaxed);
    watch_errors(d);
    end_one();
  }

  // A source whose stream has ended is read no more, and is written only when the other
  // direction has bytes for it, which may be never: a reset of its peer is learnt from an error
  // wait instead, where the system reports it to one.
  void watch_errors(Direction& d) {
    if (!platform::error_wait_sees_reset_after_end()) return;
    d.from->async_wait(Socket::wait_error,
                       on_executor([self = this->shared_from_this(), dir = &d](std::error_code ec) {
                         self->on_error_event(*dir, ec);
                       }));
  }

  void on_error_event(Direction& d, std::error_code ec) {
    if (ec || failure_ || expired_ != Expiry::none || running_ == 0) return;
    const auto handle = static_cast<platform::NativeSocket>(d.from->native_handle());
    auto pending = platform::socket_error(handle);
    // Not an error (urgent data, say, which a stream that has ended no longer carries).
    if (pending) return watch_errors(d);
    // The system reports a reset after the end of stream as a broken pipe.
    std::error_code e = os_error(pending.error());
    abort(e == asio::error::broken_pipe ? make_error_code(asio::error::connection_reset) : e);
  }

  // Closes both sockets in order, so that both peers read the end of their streams; the
  // pending operations then end as cancelled, which fail() takes for the time-out's.
  void time_out(Expiry why) {
    if (failure_ || expired_ != Expiry::none || running_ == 0) return;
    expired_ = why;
    std::error_code ignored;
    for (Direction& d : directions_) d.from->close(ignored);
  }

  // Records the first error and closes both sockets, so that the other direction's pending
  // operation ends at once instead of waiting for its peer; the direction is then done. Both
  // close with a reset: a failed copy must not reach either peer as a whole stream. Every byte
  // read has been written by then, or waits for room in its destination, whose reset drops it
  // as it drops what that socket still queues.
  void fail(std::error_code ec) {
    if (expired_ != Expiry::none) return end_one();
    abort(ec);
    end_one();
  }

  // The other direction's pending operation ends with the close and counts itself as done.
  void abort(std::error_code ec) {
    if (!failure_) {
      failure_ = ec;
      for (Direction& d : directions_) {
        const auto handle = static_cast<platform::NativeSocket>(d.from->native_handle());
        (void)platform::reset_on_close(handle);
      }
    }
    std::error_code ignored;
    for (Direction& d : directions_) d.from->close(ignored);
  }

  // Fails both directions before either has started.
  void fail_both(std::error_code ec) {
    fail(ec);
    end_one();
  }

  void end_one() {
    if (--running_ > 0) return;
    if (sweep_) sweep_->remove(*this);
    sweep_ = nullptr;
    Outcome outcome =
        failure_ ? Outcome(Err{failure_})
                 : Outcome(CopyCounts{directions_[0].count(), directions_[1].count(), expired_});
    // Posted, never called here: the coroutine may close the sockets at once.
    asio::post(executor_, [h = std::move(handler_), outcome = std::move(outcome)]() mutable {
      std::move(h)(std::move(outcome));
    });
  }

  std::array<Direction, 2> directions_;
  EntryMeter* meter_;
  Handler handler_;
  asio::associated_executor_t<Handler> executor_;
  std::error_code failure_;
  int running_ = 2;
  CopyLimits limits_;
  PortableSweep* sweep_ = nullptr;  // while the sweep watches it
  Expiry expired_ = Expiry::none;
};

}  // namespace

asio::awaitable<Result<CopyCounts, std::error_code>> portable_copy(Socket& downstream,
                                                                   Socket& upstream,
                                                                   const CopyLimits& limits,
                                                                   EntryMeter* meter) {
  // The limits are copied: the initiation runs only when the awaitable is awaited.
  auto start = [down = &downstream, up = &upstream, limits, meter](auto handler) {
    using Handler = decltype(handler);
    std::make_shared<Copy<Handler>>(*down, *up, limits, std::move(handler), meter)->start();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(start,
                                                                             asio::use_awaitable);
}

}  // namespace vantor::proxy

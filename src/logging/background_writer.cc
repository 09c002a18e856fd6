#include "logging/background_writer.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "logging/console_output.h"
#include "platform/console.h"
#include "platform/errors.h"

namespace vantor::logging {

using namespace std::chrono_literals;

// A queued line, or the end marker (no value).
using Element = std::optional<std::string>;

struct LogChannel {
  explicit LogChannel(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable ready;       // the worker waits for an element or for no sender
  std::condition_variable room;        // the stopping side waits for room for the end marker
  std::condition_variable rendezvous;  // the stop handshake, both ways
  std::deque<Element> queue;
  // Taken by the worker but not yet written; still counts against the capacity, so the queue
  // never holds more than `capacity` unwritten lines although the worker takes whole batches.
  std::atomic<std::size_t> in_flight{0};
  // Set, before it tests for room, by a stopping side that may wait for room; the worker then
  // wakes it as it lowers in_flight. Both are sequentially consistent, so when the test misses
  // the room the worker sees the flag.
  std::atomic<bool> room_wanted{false};
  std::size_t senders = 0;
  bool ended = false;  // the worker has let go of the queue and the file
  bool stop_offered = false;
  bool stop_taken = false;
  bool stop_gone = false;
  std::atomic<std::uint64_t> dropped{0};

  bool full() const { return queue.size() + in_flight.load() >= capacity; }

  void count_drop() {
    std::uint64_t n = dropped.load(std::memory_order_relaxed);
    while (n != std::numeric_limits<std::uint64_t>::max() &&
           !dropped.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }

  void remove_sender() {
    std::lock_guard lock(mu);
    if (--senders == 0) ready.notify_all();
  }
};

namespace {

// Waits for the next elements and takes all of them at once. Empty only when every sending
// end is gone and nothing is queued.
std::deque<Element> take_batch(LogChannel& ch) {
  std::unique_lock lock(ch.mu);
  ch.ready.wait(lock, [&] { return !ch.queue.empty() || ch.senders == 0; });
  std::deque<Element> batch;
  batch.swap(ch.queue);
  ch.in_flight.store(batch.size());
  return batch;
}

// Writes batch after batch until the end marker is taken or no sender is left. A line whose
// append fails is lost; there is nowhere to report it.
void write_batches(LogChannel& ch, LineSink& sink) {
  for (;;) {
    std::deque<Element> batch = take_batch(ch);
    bool stop = batch.empty();
    for (const Element& element : batch) {
      if (!element) {
        stop = true;
        break;
      }
      (void)sink.write(*element);
      ch.in_flight.fetch_sub(1);
      if (ch.room_wanted.load()) {
        // Passing through the lock that the stopping side holds from its test for room until
        // it waits: the room made above cannot then fall between the two and be missed.
        { std::lock_guard lock(ch.mu); }
        ch.room.notify_all();
      }
    }
    (void)sink.flush();
    if (stop) return;
  }
}

// Completes when the stopping side offers the handshake, or at once when it is gone.
void await_stop(LogChannel& ch) {
  std::unique_lock lock(ch.mu);
  ch.rendezvous.wait(lock, [&] { return ch.stop_offered || ch.stop_gone; });
  if (!ch.stop_offered) return;
  ch.stop_taken = true;
  ch.rendezvous.notify_all();
}

void end_worker(LogChannel& ch) {
  std::lock_guard lock(ch.mu);
  ch.ended = true;
  ch.queue.clear();
  ch.in_flight.store(0);
  ch.room.notify_all();
  ch.rendezvous.notify_all();
}

void run_worker(std::shared_ptr<LogChannel> ch, std::unique_ptr<LineSink> sink) {
  write_batches(*ch, *sink);
  await_stop(*ch);
  if (auto flushed = sink->flush(); !flushed) {
    write_stderr_line(
        fmt::format("Failed to flush. Error: {}\n", platform::error_text(flushed.error())));
  }
  end_worker(*ch);
  sink.reset();
}

// Offers the stop handshake and waits a bounded time for the worker, which takes it only after
// writing every line queued before the end marker. An offer not taken in time is withdrawn.
void offer_stop(LogChannel& ch, std::unique_lock<std::mutex>& lock) {
  ch.stop_offered = true;
  ch.rendezvous.notify_all();
  if (!ch.rendezvous.wait_for(lock, 1000ms, [&] { return ch.stop_taken || ch.ended; })) {
    ch.stop_offered = false;
  }
}

void send_end_marker(LogChannel& ch) {
  std::unique_lock lock(ch.mu);
  if (ch.ended) return;
  ch.room_wanted.store(true);
  const bool room = ch.room.wait_for(lock, 100ms, [&] { return ch.ended || !ch.full(); });
  ch.room_wanted.store(false);
  if (!room) {
    lock.unlock();
    platform::write_stream(platform::Stream::Out,
                           "Failed to send shutdown signal to logging worker. Error: Shutdown\n");
    return;
  }
  if (ch.ended) return;
  ch.queue.emplace_back(std::nullopt);
  ch.ready.notify_all();
  offer_stop(ch, lock);
}

}  // namespace

LineWriter::LineWriter(std::shared_ptr<LogChannel> channel) : channel_(std::move(channel)) {}

LineWriter::LineWriter(const LineWriter& other) : channel_(other.channel_) {
  if (channel_) channel_->add_sender();
}

LineWriter::LineWriter(LineWriter&& other) noexcept : channel_(std::move(other.channel_)) {}

LineWriter& LineWriter::operator=(LineWriter other) noexcept {
  std::swap(channel_, other.channel_);
  return *this;
}

LineWriter::~LineWriter() {
  if (channel_) channel_->remove_sender();
}

void LineWriter::write(std::string_view line) const {
  if (!channel_) return;
  LogChannel& ch = *channel_;
  std::string copy(line);
  {
    std::lock_guard lock(ch.mu);
    if (!ch.ended && !ch.full()) {
      ch.queue.emplace_back(std::move(copy));
      ch.ready.notify_one();
      return;
    }
  }
  ch.count_drop();
}

std::uint64_t LineWriter::dropped() const { return channel_ ? channel_->dropped.load() : 0; }

WriterStop::WriterStop(std::shared_ptr<LogChannel> channel) : channel_(std::move(channel)) {}

WriterStop::WriterStop(WriterStop&& other) noexcept : channel_(std::move(other.channel_)) {}

WriterStop& WriterStop::operator=(WriterStop&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

WriterStop::~WriterStop() { release(); }

void WriterStop::release() {
  if (!channel_) return;
  std::shared_ptr<LogChannel> ch = std::move(channel_);
  send_end_marker(*ch);
  std::lock_guard lock(ch->mu);
  ch->stop_gone = true;
  ch->rendezvous.notify_all();
  if (--ch->senders == 0) ch->ready.notify_all();
}

Result<BackgroundLogWriter, std::string> BackgroundLogWriter::start(std::unique_ptr<LineSink> sink,
                                                                    std::size_t capacity) {
  auto channel = std::make_shared<LogChannel>(capacity);
  channel->senders = 2;  // the line writer and the stopping side
  try {
    std::thread(run_worker, channel, std::move(sink)).detach();
  } catch (const std::system_error& e) {
    return Err{std::string(e.what())};
  }
  return BackgroundLogWriter{LineWriter(channel), WriterStop(channel)};
}

}  // namespace vantor::logging

// The background writer of the log file: emitting threads hand whole lines to a bounded queue
// and never wait; one worker thread appends them to a LineSink in batches. Every handle here
// may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "logging/daily_file.h"

namespace vantor::logging {

// Lines the queue holds at most, whatever their length.
inline constexpr std::size_t kLogQueueCapacity = 128000;

struct LogChannel;

// The emitting side: a cheap handle on the queue; copies may be used at once by any threads.
class LineWriter {
 public:
  LineWriter(const LineWriter& other);
  LineWriter(LineWriter&& other) noexcept;
  LineWriter& operator=(LineWriter other) noexcept;
  ~LineWriter();

  // Queues a copy of `line` without waiting. When the queue is full or the worker has ended,
  // the line is dropped and counted instead.
  void write(std::string_view line) const;

  // Lines dropped so far; stops at the maximum instead of wrapping.
  std::uint64_t dropped() const;

 private:
  friend struct BackgroundLogWriter;
  explicit LineWriter(std::shared_ptr<LogChannel> channel);
  std::shared_ptr<LogChannel> channel_;
};

// The stopping side. Releasing it (or destroying it) queues the end marker, waiting at most
// 100 ms for room, then waits at most 1000 ms for the worker to have written every line queued
// before the marker. When the marker does not fit, "Failed to send shutdown signal to logging
// worker. Error: Shutdown" goes to standard output. Never fails; later releases do nothing.
class WriterStop {
 public:
  WriterStop(WriterStop&& other) noexcept;
  WriterStop& operator=(WriterStop&& other) noexcept;
  ~WriterStop();
  void release();

 private:
  friend struct BackgroundLogWriter;
  explicit WriterStop(std::shared_ptr<LogChannel> channel);
  std::shared_ptr<LogChannel> channel_;
};

struct BackgroundLogWriter {
  LineWriter writer;
  WriterStop stop;

  // Starts the worker thread, which takes `sink` over and closes it when it ends. Fails with
  // the system's reason when the thread cannot be started.
  static Result<BackgroundLogWriter, std::string> start(std::unique_ptr<LineSink> sink,
                                                        std::size_t capacity = kLogQueueCapacity);
};

}  // namespace vantor::logging

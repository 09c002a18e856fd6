/*
 * Drives a Sink directly, without installing it, so each test picks its own threshold, clock and
 * outputs. A fake clock makes the timestamps exact and console lines land in a shared vector,
 * while file lines pass through a real background writer into a probe. Whole lines can then be
 * compared byte for byte.
 */
#include "logging/sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logging/span.h"
#include "logging/test_support.h"

namespace vantor::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const TimePoint kNoon = sys_days{2025y / March / 1} + 12h;

// A clock that moves one microsecond on every reading, so each line shows its own reading.
Clock ticking_clock() {
  // The count is shared so that copies of the clock advance together. It is raised before use, so
  // the first reading is 12:00:00.000001.
  auto ticks = std::make_shared<int>(0);
  return [ticks] { return kNoon + microseconds(++*ticks); };
}

struct Console {
  // The function from write() holds its own reference to this vector, so the test can read the
  // lines while the sink still exists.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Sink::ConsoleWrite write() const {
    return [lines = lines](std::string_view line) { lines->emplace_back(line); };
  }
};

// Bypasses vlog, which leaves the sink's own threshold check to do the filtering; the message is
// passed already formatted.
void handle(const Sink& sink, Level level, const Span& span, std::string_view message) {
  fmt::memory_buffer buffer;
  sink.handle(Event{level, "vantor::proxy", span.record(), message}, buffer);
}

TEST(Sink, ThresholdKeepsLevelsAtLeastAsSevere) {
  struct Case {
    Level threshold;
    std::vector<std::string> written;
  };
  const Case kCases[] = {
      {Level::Error, {"ERROR"}},
      {Level::Warn, {"ERROR", " WARN"}},
      {Level::Info, {"ERROR", " WARN", " INFO"}},
      {Level::Debug, {"ERROR", " WARN", " INFO", "DEBUG"}},
      {Level::Trace, {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"}},
  };
  const Level kAll[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (const Case& c : kCases) {
    Console console;
    const Sink sink({c.threshold, false, ticking_clock(), console.write()}, std::nullopt);
    for (Level level : kAll) handle(sink, level, Span{}, "m");
    std::vector<std::string> written;
    // A plain line starts with a 27-character timestamp and a space, so the level is the 5
    // characters from index 28, padded on the left as in ` WARN`.
    for (const std::string& line : *console.lines) written.push_back(line.substr(28, 5));
    EXPECT_EQ(written, c.written) << "threshold " << static_cast<int>(c.threshold);
  }
}

TEST(Sink, LineAboveThresholdShowsSpansOfLowerLevel) {
  Console console;
  const Sink sink({Level::Error, false, ticking_clock(), console.write()}, std::nullopt);
  const Span tcp = Span::make("TCP", {{"listen", "127.0.0.1:1"}, {"connect", "x:2"}});
  handle(sink, Level::Error, Span::make("handler", {}, tcp), "boom");
  ASSERT_EQ(console.lines->size(), 1u);
  EXPECT_EQ(console.lines->front(),
            "2025-03-01T12:00:00.000001Z ERROR TCP{listen=\"127.0.0.1:1\" connect=\"x:2\"}:"
            "handler: vantor::proxy: boom\n");
}

TEST(Sink, WritesConsoleThenFileEachWithItsOwnLayoutAndTimestamp) {
  auto probe = std::make_shared<testing::Probe>();
  auto writer = BackgroundLogWriter::start(std::make_unique<testing::ProbeSink>(probe));
  ASSERT_TRUE(writer.has_value());
  Console console;
  const Sink sink({Level::Info, true, ticking_clock(), console.write()}, writer->writer);
  const Span tcp = Span::make("TCP", {{"listen", "0.0.0.0:8080"}, {"connect", "10.0.0.5:80"}});
  handle(sink, Level::Info, tcp, "Starting");
  handle(sink, Level::Debug, tcp, "not written");
  // Releasing flushes the queue, so the probe is read after it; earlier, the line might still be
  // waiting.
  writer->stop.release();

  EXPECT_EQ(*console.lines,
            std::vector<std::string>{
                "\x1b[2m2025-03-01T12:00:00.000001Z\x1b[0m \x1b[32m INFO\x1b[0m "
                "\x1b[1mTCP\x1b[0m\x1b[1m{\x1b[0m\x1b[3mlisten\x1b[0m\x1b[2m=\x1b[0m"
                "\"0.0.0.0:8080\" \x1b[3mconnect\x1b[0m\x1b[2m=\x1b[0m\"10.0.0.5:80\""
                "\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m \x1b[2mvantor::proxy\x1b[0m\x1b[2m:\x1b[0m "
                "Starting\n"});
  // The file line takes the second clock reading, hence .000002. The Debug event is refused before
  // the clock is read.
  EXPECT_EQ(probe->seen(), std::vector<std::string>{
                               "2025-03-01T12:00:00.000002Z  INFO TCP{listen: \"0.0.0.0:8080\", "
                               "connect: \"10.0.0.5:80\"}: vantor::proxy: message: Starting\n"});
}

}  // namespace
}  // namespace vantor::logging

/*
 * Runs the real worker thread and checks which lines reach the sink, in what order, and what is
 * counted or reported when they cannot. The first test writes through a DailyLogFile and reads the
 * file back. The others give the worker a ProbeSink and share its Probe, which lets the test hold
 * a write, wait for a state and read the lines seen. Since the worker runs on its own, a test
 * waits on the probe or releases the stop handle before it looks at results.
 */
#include "logging/background_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/test_support.h"

namespace vantor::logging {
namespace {

using testing::Probe;
using testing::ProbeSink;
using testing::TempDir;

// The probe is shared with the sink, which the worker takes over, so the test can still read it
// after the sink has been destroyed.
BackgroundLogWriter start_over(const std::shared_ptr<Probe>& probe,
                               std::size_t capacity = kLogQueueCapacity) {
  auto started = BackgroundLogWriter::start(std::make_unique<ProbeSink>(probe), capacity);
  EXPECT_TRUE(started.has_value());
  return std::move(*started);
}

// Holds the worker inside the write of `first`, so that nothing more leaves the queue.
void stall_worker(const std::shared_ptr<Probe>& probe, const LineWriter& writer) {
  // The hold is set before the line is queued; the other way round the worker could finish the
  // write before the test gets to stop it.
  probe->set_hold(true);
  writer.write("first\n");
  ASSERT_TRUE(probe->wait_until([&] { return probe->waiting; }));
}

TEST(BackgroundLogWriter, LinesQueuedBeforeReleaseAllReachTheFileInOrder) {
  TempDir tmp;
  auto file = DailyLogFile::open(tmp.path(), "vantor.log");
  ASSERT_TRUE(file.has_value());
  const std::string path = (*file)->current_path();
  auto started = BackgroundLogWriter::start(std::move(*file));
  ASSERT_TRUE(started.has_value());

  // 4 * 5000 = 20000 lines stay far below the default capacity, so none may be dropped however
  // slow the worker is.
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) started->writer.write(fmt::format("{} {}\n", t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  // The release waits for the worker to write what was queued, so the file is read only after it.
  started->stop.release();

  std::vector<int> next(kThreads, 0);
  int lines = 0;
  const std::string text = testing::read_text(path);
  for (std::size_t pos = 0; pos < text.size(); ++lines) {
    const std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    const int t = line[0] - '0';
    // Lines of different threads may mix, but those of one thread keep their order: next[t] is the
    // number that thread's next line must carry.
    ASSERT_EQ(line, fmt::format("{} {}", t, next[static_cast<std::size_t>(t)]++));
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(started->writer.dropped(), 0u);
}

TEST(BackgroundLogWriter, FullQueueDropsAndCountsWithoutWaiting) {
  auto probe = std::make_shared<Probe>();
  BackgroundLogWriter writer = start_over(probe);
  stall_worker(probe, writer.writer);

  // The line held in the worker still counts against the capacity.
  const std::size_t extra = 25;
  // With "first" taking one place, 127999 of these 128025 lines fit, numbered 0 to 127998, and 26
  // are dropped.
  for (std::size_t i = 0; i < kLogQueueCapacity + extra; ++i) {
    writer.writer.write(fmt::format("{}\n", i));
  }
  EXPECT_EQ(writer.writer.dropped(), extra + 1);

  // The hold ends before the release, since the end marker needs a free place in the queue.
  probe->set_hold(false);
  writer.stop.release();
  const auto seen = probe->seen();
  ASSERT_EQ(seen.size(), kLogQueueCapacity);
  EXPECT_EQ(seen.front(), "first\n");
  EXPECT_EQ(seen.back(), fmt::format("{}\n", kLogQueueCapacity - 2));
}

TEST(BackgroundLogWriter, LinesAfterReleaseAreDroppedAndCounted) {
  auto probe = std::make_shared<Probe>();
  BackgroundLogWriter writer = start_over(probe);
  writer.writer.write("before\n");
  writer.stop.release();
  // Only once the sink is gone has the worker surely ended, and only then must the next two writes
  // be dropped.
  ASSERT_TRUE(probe->wait_until([&] { return probe->destroyed; }));
  writer.writer.write("after\n");
  writer.writer.write("after\n");
  EXPECT_EQ(probe->seen(), std::vector<std::string>{"before\n"});
  EXPECT_EQ(writer.writer.dropped(), 2u);
}

TEST(BackgroundLogWriter, ReleaseWithFullQueueGivesUpAfterWarningOnStdout) {
  auto probe = std::make_shared<Probe>();
  // With a capacity of 2, "first" and "queued" fill the queue and the end marker finds no place.
  // The unique_ptr lets the test destroy both handles at a chosen moment.
  auto writer = std::make_unique<BackgroundLogWriter>(start_over(probe, 2));
  stall_worker(probe, writer->writer);
  writer->writer.write("queued\n");

  ::testing::internal::CaptureStdout();
  writer->stop.release();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to send shutdown signal to logging worker. Error: Shutdown\n");

  // The worker goes on while a line writer is left, and stops once the last one is gone.
  probe->set_hold(false);
  // Two written lines mean that the queue has room again; while it is full the next line would be
  // dropped.
  ASSERT_TRUE(probe->wait_until([&] { return probe->lines.size() == 2; }));
  writer->writer.write("still written\n");
  ASSERT_TRUE(probe->wait_until([&] { return probe->lines.size() == 3; }));
  writer.reset();
  ASSERT_TRUE(probe->wait_until([&] { return probe->destroyed; }));
  EXPECT_EQ(probe->seen(), (std::vector<std::string>{"first\n", "queued\n", "still written\n"}));
}

TEST(BackgroundLogWriter, FailedFinalFlushIsReportedOnStderr) {
  auto probe = std::make_shared<Probe>();
  probe->fail_flush = true;
  BackgroundLogWriter writer = start_over(probe);
  ::testing::internal::CaptureStderr();
  writer.stop.release();
  // The result is kept and asserted only after the capture has ended, so that a failure does not
  // leave standard error redirected.
  const bool ended = probe->wait_until([&] { return probe->destroyed; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_EQ(err, "Failed to flush. Error: " + platform::error_text(platform::OsError{5}) + "\n");
}

TEST(BackgroundLogWriter, ReleasingTwiceDoesNothingMore) {
  auto probe = std::make_shared<Probe>();
  BackgroundLogWriter writer = start_over(probe);
  writer.writer.write("once\n");
  writer.stop.release();
  ::testing::internal::CaptureStdout();
  writer.stop.release();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(probe->seen(), std::vector<std::string>{"once\n"});
}

}  // namespace
}  // namespace vantor::logging

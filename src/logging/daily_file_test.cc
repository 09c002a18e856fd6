/*
 * Drives DailyLogFile with a clock that the test sets by hand, so that midnight can be crossed
 * without waiting. Each test works in a temporary directory of its own and checks the names and
 * contents of the files there. The failure tests put a plain file or a directory in the way and
 * ask the platform layer directly which error that causes, so that no system error number is
 * written into the test.
 */
#include "logging/daily_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "logging/test_support.h"

namespace vantor::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;

// A clock the test moves by hand.
struct ManualClock {
  // The time lives behind a shared pointer that the returned clock copies, so a later set is seen
  // by a DailyLogFile that was opened earlier.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>();
  Clock clock() const {
    return [now = now] { return *now; };
  }
  void set(TimePoint t) const { *now = t; }
};

// One second before the boundary that the file computes for itself, which is kMarch2.
const TimePoint kMarch1Late = sys_days{2025y / March / 1} + 23h + 59min + 59s;
const TimePoint kMarch2 = sys_days{2025y / March / 2};

// The names go into a set because directory order is unspecified; comparing whole sets also shows
// that no unexpected file was made.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Returns null after a failed open, so that the calling test can stop with its own assertion.
std::unique_ptr<DailyLogFile> open_at(const std::string& dir, const ManualClock& clock) {
  auto file = DailyLogFile::open(dir, "vantor.log", clock.clock());
  EXPECT_TRUE(file.has_value());
  return file ? std::move(*file) : nullptr;
}

TEST(DailyLogFile, CreatesTodaysFileAndMissingDirectoriesAtOnce) {
  TempDir tmp;
  ManualClock clock;
  clock.set(kMarch1Late);
  auto file = open_at(tmp / "a/b/logs", clock);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->current_path(), platform::join_path(tmp / "a/b/logs", "vantor.log.2025-03-01"));
  EXPECT_EQ(files_in(tmp / "a/b/logs"), std::set<std::string>{"vantor.log.2025-03-01"});
  // Nothing has been written yet, so the file must exist and be empty.
  EXPECT_EQ(read_text(file->current_path()), "");
}

TEST(DailyLogFile, SwitchesOnFirstWriteAtOrAfterMidnight) {
  TempDir tmp;
  ManualClock clock;
  clock.set(kMarch1Late);
  auto file = open_at(tmp.path(), clock);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->write("one\n").has_value());
  // One microsecond before midnight still belongs to the old file, while midnight itself, set
  // next, belongs to the new one.
  clock.set(kMarch2 - 1us);
  ASSERT_TRUE(file->write("two\n").has_value());
  clock.set(kMarch2);
  ASSERT_TRUE(file->write("three\n").has_value());
  // The first switch moved the boundary to 3 March, so ten hours later the same file is still in
  // use.
  clock.set(kMarch2 + 10h);
  ASSERT_TRUE(file->write("four\n").has_value());
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-01"), "one\ntwo\n");
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-02"), "three\nfour\n");
}

TEST(DailyLogFile, IdleDaysGetNoFile) {
  TempDir tmp;
  ManualClock clock;
  clock.set(kMarch1Late);
  auto file = open_at(tmp.path(), clock);
  ASSERT_NE(file, nullptr);
  // This is 5 March, 05:00. Several midnights have passed since the open, yet only the day of the
  // write gets a file.
  clock.set(kMarch2 + days{3} + 5h);
  ASSERT_TRUE(file->write("later\n").has_value());
  EXPECT_EQ(files_in(tmp.path()),
            (std::set<std::string>{"vantor.log.2025-03-01", "vantor.log.2025-03-05"}));
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-05"), "later\n");
}

TEST(DailyLogFile, ClockSetBackKeepsCurrentFileUntilBoundaryIsReachedAgain) {
  TempDir tmp;
  ManualClock clock;
  clock.set(kMarch2 + 1h);
  auto file = open_at(tmp.path(), clock);
  ASSERT_NE(file, nullptr);
  // The file was opened on 2 March with its boundary at 3 March. At 23:00 on 1 March the clock is
  // below that boundary, so the line stays in the open file and no file for 1 March appears.
  clock.set(kMarch2 - 1h);
  ASSERT_TRUE(file->write("back\n").has_value());
  clock.set(kMarch2 + 2h);
  ASSERT_TRUE(file->write("again\n").has_value());
  EXPECT_EQ(files_in(tmp.path()), std::set<std::string>{"vantor.log.2025-03-02"});
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-02"), "back\nagain\n");
}

TEST(DailyLogFile, AppendsToAnExistingFileOfTheSameDay) {
  TempDir tmp;
  ManualClock clock;
  clock.set(kMarch1Late);
  // Each round opens the file anew and closes it at the end of the loop body, as two runs of a
  // program on one day would.
  for (const char* line : {"first run\n", "second run\n"}) {
    auto file = open_at(tmp.path(), clock);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->write(line).has_value());
  }
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-01"), "first run\nsecond run\n");
}

TEST(DailyLogFile, OpenFailuresNameTheStepAndTheSystemError) {
  TempDir tmp;
  ASSERT_TRUE(platform::AppendFile::open(tmp / "plain").has_value());
  // A plain file stands where a parent directory is needed, so the directory step must fail.
  const std::string under_file = tmp / "plain" + "/logs";
  auto expected = platform::create_directories(under_file);
  ASSERT_FALSE(expected.has_value());

  auto failed = DailyLogFile::open(under_file, "vantor.log");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().step, "failed to create log directory");
  EXPECT_EQ(failed.error().error.code, expected.error().code);

  // Here a directory bears the name of the log file. Creating its parent succeeds, but opening the
  // path as a file fails both times, so the file step is the one reported.
  std::filesystem::create_directories(tmp / "dir/vantor.log.2025-03-01");
  ManualClock clock;
  clock.set(kMarch1Late);
  auto blocked = DailyLogFile::open(tmp / "dir", "vantor.log", clock.clock());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().step, "failed to create initial log file");
}

// A directory in the way of the next day's file makes the switch fail: it is reported once and
// lines keep going to the open file.
TEST(DailyLogFile, FailedSwitchIsReportedOnceAndKeepsTheCurrentFile) {
  TempDir tmp;
  ManualClock clock;
  clock.set(kMarch1Late);
  auto file = open_at(tmp.path(), clock);
  ASSERT_NE(file, nullptr);
  std::filesystem::create_directories(tmp / "vantor.log.2025-03-02");
  const auto cause = platform::AppendFile::open(tmp / "vantor.log.2025-03-02");
  ASSERT_FALSE(cause.has_value());

  ::testing::internal::CaptureStderr();
  clock.set(kMarch2 + 1h);
  EXPECT_TRUE(file->write("kept\n").has_value());
  // The failed switch has already moved the boundary to 3 March, so this write tries nothing. The
  // exact comparison below would show a second report.
  clock.set(kMarch2 + 2h);
  EXPECT_TRUE(file->write("still kept\n").has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "Couldn't create writer for logs: failed to create initial log file: " +
                     platform::error_text(cause.error()) + "\n");
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-01"), "kept\nstill kept\n");
}

// After a failed switch the next one is tried at the following boundary.
TEST(DailyLogFile, FailedSwitchIsRetriedAtTheNextBoundary) {
  TempDir tmp;
  ManualClock clock;
  clock.set(kMarch1Late);
  auto file = open_at(tmp.path(), clock);
  ASSERT_NE(file, nullptr);
  std::filesystem::create_directories(tmp / "vantor.log.2025-03-02");
  ::testing::internal::CaptureStderr();
  clock.set(kMarch2 + 1h);
  EXPECT_TRUE(file->write("day two\n").has_value());
  (void)::testing::internal::GetCapturedStderr();
  // Exactly midnight of 3 March, the boundary that the failed switch stored. The write tries
  // again, and nothing blocks this day's name.
  clock.set(kMarch2 + 24h);
  EXPECT_TRUE(file->write("day three\n").has_value());
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-01"), "day two\n");
  EXPECT_EQ(read_text(tmp / "vantor.log.2025-03-03"), "day three\n");
}

}  // namespace
}  // namespace vantor::logging

// Installation changes the process for good, so each case runs in a death-test child.
#include "logging/install.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "logging/test_support.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vantor::logging {
namespace {

constexpr const char* kDirVariable = "VANTOR_LOG_TEST_DIR";

// A death test may run its statement in a re-executed copy of this binary, which runs the test
// body again; the directory is handed down through the environment so that both use one.
class SharedTempDir {
 public:
  // A re-executed child finds the variable set and borrows the path, leaving owned_ empty. Only
  // the process that created the directory owns it.
  SharedTempDir() {
    if (auto inherited = platform::env_text(kDirVariable)) {
      path_ = *inherited;
      return;
    }
    owned_.emplace();
    path_ = owned_->path();
    platform::set_env(kDirVariable, path_);
  }
  // The owner removes the variable so that the next test in this process makes a directory of its
  // own instead of inheriting this one.
  ~SharedTempDir() {
    if (owned_) platform::set_env(kDirVariable, std::nullopt);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::optional<testing::TempDir> owned_;
  std::string path_;
};

// Compares a child's standard error with `want` after masking its timestamps.
class MaskedEq : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit MaskedEq(std::string want) : want_(std::move(want)) {}
  // The whole text must match, so a surplus or missing line fails the test. A plain string given
  // to EXPECT_EXIT would be a regular expression that may match just a part.
  bool MatchAndExplain(const std::string& text,
                       ::testing::MatchResultListener* listener) const override {
    const std::string masked = testing::mask_timestamps(text);
    *listener << "which is, masked, \"" << masked << "\"";
    return masked == want_;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is, with timestamps masked, \"" << want_ << "\"";
  }

 private:
  std::string want_;
};

::testing::Matcher<const std::string&> stderr_is(std::string want) {
  // The returned matcher takes ownership of the raw pointer.
  return ::testing::MakeMatcher(new MaskedEq(std::move(want)));
}

// Flooring the system clock to days yields the UTC date whatever the local time zone. Zero padding
// gives the form used in file names, such as 2024-05-01.
std::string utc_date_now() {
  const std::chrono::year_month_day date{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Used in place of gtest assertions inside a child, because the parent judges the child only by
// its exit status and standard error. Code 3 differs from the 0 that the death tests here expect,
// and the reason shows up in the captured text.
[[noreturn]] void fail_child(std::string_view why) {
  platform::write_stream(platform::Stream::Err, fmt::format("child failed: {}\n", why));
  std::exit(3);
}

// The failure's text, whichever kind it is.
std::string text_of(const InstallFailure& failure) {
  // The line of a file output failure already ends with a line feed; the message of the other kind
  // does not, so a caller that prints it adds one.
  if (const auto* file = std::get_if<FileOutputFailure>(&failure)) return file->line;
  return std::get<report::Failure>(failure).message;
}

// Empty when no directory was given. With a directory the caller must keep the result, since
// dropping the guard stops the file writer at once.
std::optional<LogGuard> install_or_fail(Level level, const std::optional<std::string>& dir) {
  auto installed = install_log_outputs(level, dir);
  if (!installed) fail_child(text_of(installed.error()));
  return std::move(*installed);
}

// Needs no child process: the file output fails before install_sink is reached. A regular file
// stands where a parent directory is needed, and the same creation is tried directly first, so
// that the expected text carries the system's own error on any platform.
TEST(InstallLogOutputs, UncreatableLogDirectoryIsAFileOutputFailureAndInstallsNothing) {
  SharedTempDir tmp;
  const std::string plain = tmp / "plain";
  ASSERT_TRUE(platform::AppendFile::open(plain).has_value());
  const auto cause = platform::create_directories(plain + "/logs");
  ASSERT_FALSE(cause.has_value());
  auto installed = install_log_outputs(Level::Info, plain + "/logs");
  ASSERT_FALSE(installed.has_value());
  const auto* failure = std::get_if<FileOutputFailure>(&installed.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->line,
            "initializing rolling file appender failed: failed to create log directory: " +
                platform::error_text(cause.error()) + "\n");
}

// The guard is reset by hand because std::exit does not destroy local objects; without that, the
// process could end before the worker thread has written the line. The directory lacks several
// levels, so the file opens only on the second attempt, after they are created.
TEST(InstallLogOutputsDeathTest, LastLineReachesTheFileWhenTheGuardIsReleasedAfterIt) {
  SharedTempDir tmp;
  const std::string dir = tmp / "nested/missing/logs";
  // Midnight may pass while the child runs, so its file may carry the date from before or after.
  // Both are taken here and either is accepted.
  const std::string date_before = utc_date_now();
  EXPECT_EXIT(
      {
        platform::set_env("NO_COLOR", "1");
        std::optional<LogGuard> guard = install_or_fail(Level::Info, dir);
        if (!guard) fail_child("no guard");
        log(Level::Info, "vantor", "Nothing left to do, exiting..");
        guard.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      stderr_is("<ts>  INFO vantor: Nothing left to do, exiting..\n"));
  const std::string date_after = utc_date_now();

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Fatal on mismatch, because names[0] is read below.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0] == "vantor.log." + date_before || names[0] == "vantor.log." + date_after)
      << names[0];
  // The file layout writes the field name "message: " before the text, which the console layout
  // leaves out.
  EXPECT_EQ(testing::mask_timestamps(testing::read_text(dir + "/" + names[0])),
            "<ts>  INFO vantor: message: Nothing left to do, exiting..\n");
}

TEST(InstallLogOutputsDeathTest, ColorsAreOffOnlyWhenNoColorIsSet) {
  struct Case {
    std::optional<std::string> no_color;
    std::string want;
  };
  // In the coloured row, code 2 dims the timestamp, target and colon, 31 makes the level red and 0
  // ends each stretch; the message itself stays plain.
  const Case kCases[] = {
      {std::nullopt,
       "\x1b[2m<ts>\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvantor\x1b[0m\x1b[2m:\x1b[0m x\n"},
      {"", "<ts> ERROR vantor: x\n"},
      {"1", "<ts> ERROR vantor: x\n"},
  };
  // Each case gets its own child, since a process accepts only one sink. The variable is set
  // inside the child and so leaves the parent's environment alone.
  for (const Case& c : kCases) {
    EXPECT_EXIT(
        {
          platform::set_env("NO_COLOR", c.no_color);
          install_or_fail(Level::Info, std::nullopt);
          log(Level::Error, "vantor", "x");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), stderr_is(c.want))
        << (c.no_color ? "NO_COLOR=" + *c.no_color : "NO_COLOR unset");
  }
}

// Checks the threshold twice, through enabled() and through the lines that come out. The two
// blanks before WARN are the separator and the padding of the level to five characters.
TEST(InstallLogOutputsDeathTest, InstalledThresholdDecidesEnabledAndWrittenLines) {
  EXPECT_EXIT(
      {
        platform::set_env("NO_COLOR", "1");
        install_or_fail(Level::Warn, std::nullopt);
        if (enabled(Level::Info) || !enabled(Level::Warn)) fail_child("enabled");
        log(Level::Info, "vantor", "hidden");
        log(Level::Warn, "vantor::config", "shown {}", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), stderr_is("<ts>  WARN vantor::config: shown 1\n"));
}

// The second call asks for Trace, so the Debug line would appear if its settings had replaced the
// first ones. It needs a real directory because the file output is started before the sink is
// refused.
TEST(InstallLogOutputsDeathTest, SecondInstallationFailsAndKeepsTheFirstSink) {
  SharedTempDir tmp;
  const std::string dir = tmp / "second";
  EXPECT_EXIT(
      {
        platform::set_env("NO_COLOR", "1");
        install_or_fail(Level::Info, std::nullopt);
        auto second = install_log_outputs(Level::Trace, dir);
        if (second) fail_child("second installation succeeded");
        platform::write_stream(platform::Stream::Err, text_of(second.error()) + "\n");
        log(Level::Debug, "vantor", "hidden");
        log(Level::Info, "vantor", "first sink");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      stderr_is("a global default trace dispatcher has already been set\n"
                "<ts>  INFO vantor: first sink\n"));
}

// The namespaces are closed after this type because the fmt::formatter specialisation must be
// declared outside them.
struct Noisy {};

}  // namespace
}  // namespace vantor::logging

// Formatting this value emits an event of its own, on the thread that is formatting a line.
template <>
struct fmt::formatter<vantor::logging::Noisy> : fmt::formatter<std::string_view> {
  // The nested event is logged before the text "noisy" is produced, so it runs while the outer
  // message is still half formatted.
  auto format(vantor::logging::Noisy, fmt::format_context& ctx) const {
    vantor::logging::log(vantor::logging::Level::Info, "vantor", "inner {}", 1);
    return fmt::formatter<std::string_view>::format("noisy", ctx);
  }
};

namespace vantor::logging {
namespace {

// The inner line comes first because the outer one is written only once its message is complete. A
// buffer shared by both would mix their texts, and the last event shows that logging still works
// after the nesting.
TEST(InstallLogOutputsDeathTest, EventEmittedWhileFormattingGetsItsOwnBuffer) {
  EXPECT_EXIT(
      {
        platform::set_env("NO_COLOR", "1");
        install_or_fail(Level::Info, std::nullopt);
        log(Level::Info, "vantor", "outer {} {}", Noisy{}, "end");
        log(Level::Info, "vantor", "after");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      stderr_is("<ts>  INFO vantor: inner 1\n<ts>  INFO vantor: outer noisy end\n"
                "<ts>  INFO vantor: after\n"));
}

}  // namespace
}  // namespace vantor::logging

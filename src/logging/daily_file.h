// The daily log file: lines are appended to "<prefix>.<UTC date>" in a directory, and the first
// line written at or after UTC midnight goes to the next day's file. Used by one thread at a
// time (the background writer's worker); the day boundary is still an atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "logging/utc_time.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vantor::logging {

// Destination of the background writer's lines; DailyLogFile is the real one.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Appends one whole line; reports the system error of a failed write.
  virtual Result<void, platform::OsError> write(std::string_view line) = 0;
  // Makes written lines durable as far as the sink buffers them.
  virtual Result<void, platform::OsError> flush() = 0;
};

inline constexpr std::string_view kCreateDirectoryStep = "failed to create log directory";
inline constexpr std::string_view kCreateFileStep = "failed to create initial log file";

// Why a log file could not be opened: the step that failed (one of the two above) and the
// system error behind it.
struct OpenFailure {
  std::string_view step;
  platform::OsError error;
};

class DailyLogFile final : public LineSink {
 public:
  // Opens (appending, creating it and its directory when missing) the file of the current UTC
  // day of `clock` in `directory`, named `prefix` + "." + date. The file exists afterwards even
  // if no line follows.
  static Result<std::unique_ptr<DailyLogFile>, OpenFailure> open(std::string directory,
                                                                 std::string prefix,
                                                                 Clock clock = system_now);

  // Switches to the new day's file first when the clock has reached the day boundary. A switch
  // that fails is reported on standard error and the line goes to the current file; the next
  // attempt comes at the following boundary. Reports the append's system error.
  Result<void, platform::OsError> write(std::string_view line) override;

  // Lines are not buffered here, so there is nothing to do.
  Result<void, platform::OsError> flush() override;

  // The path of the file that lines are appended to now.
  const std::string& current_path() const { return path_; }

 private:
  DailyLogFile(std::string directory, std::string prefix, Clock clock, std::int64_t boundary,
               std::string path, platform::AppendFile file);
  std::string path_for(TimePoint t) const;
  void switch_day(TimePoint now, std::int64_t seen_boundary);

  std::string directory_;
  std::string prefix_;
  Clock clock_;
  std::atomic<std::int64_t> next_boundary_;
  std::string path_;
  platform::AppendFile file_;
};

}  // namespace vantor::logging

/*
 * Appends log lines to one file per UTC day. The factory function opens the first file before it
 * builds the object, so construction always receives an open file and a boundary that matches it.
 * A write reads the clock, changes file if the boundary is reached, then appends; when the change
 * fails, the old file stays in use. The file and its path are replaced without a lock, so writes
 * must not overlap.
 */
#include "logging/daily_file.h"

#include <fmt/format.h>

#include "logging/console_output.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vantor::logging {
namespace {

// Opens `path`, a file directly inside `directory`. Only when the first attempt fails is the
// directory created (with every missing parent) and the file tried once more.
Result<platform::AppendFile, OpenFailure> open_in(const std::string& directory,
                                                  const std::string& path) {
  auto first = platform::AppendFile::open(path);
  if (first) return std::move(*first);
  // With no directory to create, the first error is final. Otherwise it is discarded, and the
  // caller sees the error of the directory creation or of the second attempt.
  if (directory.empty()) return Err{OpenFailure{kCreateFileStep, first.error()}};
  if (auto made = platform::create_directories(directory); !made) {
    return Err{OpenFailure{kCreateDirectoryStep, made.error()}};
  }
  auto second = platform::AppendFile::open(path);
  if (!second) return Err{OpenFailure{kCreateFileStep, second.error()}};
  return std::move(*second);
}

// Prefix "vantor.log" and a time on 1 May 2024 UTC give "vantor.log.2024-05-01".
std::string file_name(std::string_view prefix, TimePoint t) {
  fmt::memory_buffer name;
  name.append(prefix);
  name.push_back('.');
  append_date(name, t);
  return fmt::to_string(name);
}

}  // namespace

DailyLogFile::DailyLogFile(std::string directory, std::string prefix, Clock clock,
                           std::int64_t boundary, std::string path, platform::AppendFile file)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      clock_(std::move(clock)),
      next_boundary_(boundary),
      path_(std::move(path)),
      file_(std::move(file)) {}

Result<std::unique_ptr<DailyLogFile>, OpenFailure> DailyLogFile::open(std::string directory,
                                                                      std::string prefix,
                                                                      Clock clock) {
  // One clock reading serves both the name and the boundary. With two readings around midnight,
  // the old day's file could be paired with the end of the new day and collect that whole day's
  // lines.
  const TimePoint now = clock();
  std::string path = platform::join_path(directory, file_name(prefix, now));
  auto file = open_in(directory, path);
  if (!file) return Err{file.error()};
  return std::unique_ptr<DailyLogFile>(new DailyLogFile(std::move(directory), std::move(prefix),
                                                        std::move(clock), next_midnight(now),
                                                        std::move(path), std::move(*file)));
}

std::string DailyLogFile::path_for(TimePoint t) const {
  return platform::join_path(directory_, file_name(prefix_, t));
}

Result<void, platform::OsError> DailyLogFile::write(std::string_view line) {
  const TimePoint now = clock_();
  std::int64_t boundary = next_boundary_.load();
  if (unix_seconds(now) >= boundary) switch_day(now, boundary);
  return file_.write_all(line);
}

Result<void, platform::OsError> DailyLogFile::flush() { return {}; }

// The new boundary is stored before the new file is tried, so a failed switch is retried only
// at the following boundary instead of on every line.
void DailyLogFile::switch_day(TimePoint now, std::int64_t seen_boundary) {
  // The boundary is counted from now, not from the old one: after silence from 1 May to 4 May
  // there is one switch, straight to the file of 4 May, and the next is due at 00:00 on 5 May.
  next_boundary_.compare_exchange_strong(seen_boundary, next_midnight(now));
  std::string path = path_for(now);
  auto file = open_in(directory_, path);
  if (!file) {
    write_stderr_line(fmt::format("Couldn't create writer for logs: {}: {}\n", file.error().step,
                                  platform::error_text(file.error().error)));
    return;
  }
  file_ = std::move(*file);
  path_ = std::move(path);
}

}  // namespace vantor::logging

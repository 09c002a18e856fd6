// Installation of the process-wide log sink: console output and, with a log directory, the
// daily file output. Called once by the main sequence before any event is emitted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "logging/log.h"
#include "report/failure.h"

namespace vantor::logging {

// The daily log files in the log directory are named this, a full stop and the UTC date.
inline constexpr std::string_view kLogFilePrefix = "vantor.log";

// Flushes the file output and stops its writer when released (destroyed): every line queued
// before reaches the file, waiting at most 100 ms for queue room and 1000 ms for the writer.
// A default-constructed guard does nothing. Movable, not copyable.
class LogGuard {
 public:
  LogGuard();
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  struct State;
  explicit LogGuard(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// A file output that could not start (its first file would not open, or its writer had no
// thread): the line for standard error, "initializing rolling file appender failed: ...". The
// program writes it and ends with code 101, having logged nothing.
struct FileOutputFailure {
  std::string line;
};

// Why the outputs were not installed: a sink was installed already, or the file output failed.
using InstallFailure = std::variant<report::Failure, FileOutputFailure>;

// Installs the sink with `level` for every output and, when `log_dir` is given, the daily file
// output. Fails when a sink is already installed or the file output cannot start; the guard is
// present exactly when `log_dir` is given.
Result<std::optional<LogGuard>, InstallFailure> install_log_outputs(
    Level level, const std::optional<std::string>& log_dir);

}  // namespace vantor::logging

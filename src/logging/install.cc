#include "logging/install.h"

#include <fmt/format.h>

#include "logging/background_writer.h"
#include "logging/console_output.h"
#include "logging/daily_file.h"
#include "logging/sink.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace vantor::logging {

struct LogGuard::State {
  WriterStop stop;
};

LogGuard::LogGuard() = default;
LogGuard::LogGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() = default;

namespace {

// Colours stay on when NO_COLOR is absent or not valid text; any readable value, the empty
// one included, turns them off.
bool console_colors() { return !platform::env_text("NO_COLOR").has_value(); }

struct FileOutput {
  LineWriter writer;
  LogGuard guard;
};

// Opens today's file and starts its writer; either failing ends the process with code 101,
// before anything has been logged.
FileOutput start_file_output(const std::string& log_dir) {
  auto started =
      BackgroundLogWriter::start(DailyLogFile::open_or_exit(log_dir, std::string(kLogFilePrefix)));
  if (!started) {
    write_stderr_line(fmt::format(
        "initializing rolling file appender failed: failed to start the log file writer: {}\n",
        started.error()));
    platform::end_process(101);
  }
  auto state = std::make_unique<LogGuard::State>(LogGuard::State{std::move(started->stop)});
  return FileOutput{std::move(started->writer), LogGuard(std::move(state))};
}

}  // namespace

Result<std::optional<LogGuard>, report::Failure> install_log_outputs(
    Level level, const std::optional<std::string>& log_dir) {
  const bool colors = console_colors();
  std::optional<LineWriter> file;
  std::optional<LogGuard> guard;
  if (log_dir) {
    FileOutput output = start_file_output(*log_dir);
    file.emplace(std::move(output.writer));
    guard.emplace(std::move(output.guard));
  }
  if (!install_sink(std::make_unique<Sink>(Sink::Settings{level, colors}, std::move(file)))) {
    guard.reset();  // stops the writer that was just started
    return Err{report::make_failure("a global default trace dispatcher has already been set")};
  }
  return guard;
}

}  // namespace vantor::logging

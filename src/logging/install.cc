#include "logging/install.h"

#include <fmt/format.h>

#include "logging/background_writer.h"
#include "logging/daily_file.h"
#include "logging/sink.h"
#include "platform/environment.h"
#include "platform/errors.h"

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

FileOutputFailure file_output_failure(std::string_view step, std::string_view why) {
  return {fmt::format("initializing rolling file appender failed: {}: {}\n", step, why)};
}

// Opens today's file and starts its writer.
Result<FileOutput, FileOutputFailure> start_file_output(const std::string& log_dir) {
  auto file = DailyLogFile::open(log_dir, std::string(kLogFilePrefix));
  if (!file) {
    return Err{file_output_failure(file.error().step, platform::error_text(file.error().error))};
  }
  auto started = BackgroundLogWriter::start(std::move(*file));
  if (!started) {
    return Err{file_output_failure("failed to start the log file writer", started.error())};
  }
  auto state = std::make_unique<LogGuard::State>(LogGuard::State{std::move(started->stop)});
  return FileOutput{std::move(started->writer), LogGuard(std::move(state))};
}

// Installs the sink, with the file output when there is one.
Result<std::optional<LogGuard>, InstallFailure> install(Level level,
                                                        std::optional<FileOutput> output) {
  const bool colors = console_colors();
  std::optional<LineWriter> file;
  if (output) file.emplace(std::move(output->writer));
  if (!install_sink(std::make_unique<Sink>(Sink::Settings{level, colors}, std::move(file)))) {
    // The guard goes with `output` on the way out: it stops the writer that was just started.
    return Err{InstallFailure{
        report::make_failure("a global default trace dispatcher has already been set")}};
  }
  if (!output) return std::optional<LogGuard>();
  return std::optional<LogGuard>(std::move(output->guard));
}

}  // namespace

Result<std::optional<LogGuard>, InstallFailure> install_log_outputs(
    Level level, const std::optional<std::string>& log_dir) {
  if (!log_dir) return install(level, std::nullopt);
  auto output = start_file_output(*log_dir);
  if (!output) return Err{InstallFailure{std::move(output.error())}};
  return install(level, std::move(*output));
}

}  // namespace vantor::logging

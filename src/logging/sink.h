// The outputs of the log sink: the console and, with a log directory, the file. A Sink is
// immutable once built and may handle events from any number of threads at once.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "logging/background_writer.h"
#include "logging/console_output.h"
#include "logging/format.h"
#include "logging/log.h"
#include "logging/utc_time.h"

namespace vantor::logging {

class Sink {
 public:
  using ConsoleWrite = std::function<void(std::string_view)>;

  struct Settings {
    Level threshold;
    bool colors;                               // console only; the file is never coloured
    Clock clock = system_now;                  // read once per line and output
    ConsoleWrite console = write_stderr_line;  // receives each whole console line
  };

  // `file`, when present, receives each file line.
  Sink(Settings settings, std::optional<LineWriter> file);

  Level threshold() const { return settings_.threshold; }

  // True when an event at `level` is written by the outputs.
  bool passes(Level level) const { return level <= settings_.threshold; }

  // Writes `event` to the console and then to the file, each line in its own layout and with
  // its own timestamp, unless the level is below the threshold. `line` is scratch space.
  void handle(const Event& event, fmt::memory_buffer& line) const;

 private:
  Settings settings_;
  std::optional<LineWriter> file_;
};

// Makes `sink` the process-wide sink for good. False, and `sink` discarded, when one is
// installed already.
bool install_sink(std::unique_ptr<Sink> sink);

}  // namespace vantor::logging

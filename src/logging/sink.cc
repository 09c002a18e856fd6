/*
 * Turns one event into a console line and then, when a writer is present, a file line, building
 * both in the caller's buffer.
 */
#include "logging/sink.h"

namespace vantor::logging {

Sink::Sink(Settings settings, std::optional<LineWriter> file)
    : settings_(std::move(settings)), file_(std::move(file)) {}

void Sink::handle(const Event& event, fmt::memory_buffer& line) const {
  if (!passes(event.level)) return;
  line.clear();
  format_line(line, {Layout::Console, settings_.colors}, settings_.clock(), event);
  settings_.console(std::string_view(line.data(), line.size()));
  if (!file_) return;
  // Both layouts share the buffer, so the console text is dropped first.
  line.clear();
  format_line(line, {Layout::File, false}, settings_.clock(), event);
  file_->write(std::string_view(line.data(), line.size()));
}

}  // namespace vantor::logging

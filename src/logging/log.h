// The logging facility: levels, spans and events. Emitting is safe from any thread; spans are
// immutable, shared records that any thread may hold.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vantor::logging {

// From most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// A text field of a span, shown in quoted form.
struct Field {
  std::string name;
  std::string value;
};

struct SpanRecord;

// A named context with fields that events lie in. Cheap to copy; the record lives while any
// copy or child refers to it. A default-constructed Span is "no span".
class Span {
 public:
  Span() = default;
  // Records a span whatever the level threshold is. `parent` may be empty.
  static Span make(std::string_view name, std::vector<Field> fields, const Span& parent = {});

  explicit operator bool() const { return record_ != nullptr; }
  const SpanRecord* record() const { return record_.get(); }

 private:
  explicit Span(std::shared_ptr<const SpanRecord> r) : record_(std::move(r)) {}
  std::shared_ptr<const SpanRecord> record_;
};

// True when an event at `level` would be written by some output. Cheap: one atomic load.
bool enabled(Level level);

// Writes an event whose message is `format` applied to `args`, inside `span` (may be empty).
void vlog(Level level, std::string_view target, const Span& span, fmt::string_view format,
          fmt::format_args args);

// Formats and writes an event only when `level` passes the threshold.
template <class... A>
void log(Level level, std::string_view target, const Span& span, fmt::format_string<A...> format,
         A&&... args) {
  if (!enabled(level)) return;
  vlog(level, target, span, format, fmt::make_format_args(args...));
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(level)) return;
  vlog(level, target, Span{}, format, fmt::make_format_args(args...));
}

// One event as a test capture sees it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::string> span_names;  // outermost first
};

// For tests: while alive, events at or above `threshold` emitted on any thread are recorded
// here instead of reaching the installed outputs. Captures do not nest.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level threshold = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<CapturedEvent> events() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantor::logging

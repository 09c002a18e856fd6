// The text of log lines: timestamp, level, span path, target and fields, in the console layout
// (optionally coloured) or the file layout. Pure functions; callers own the buffers.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "logging/utc_time.h"

namespace vantor::logging {

// How the fields of a line are laid out: `name=value` separated by blanks on the console,
// `name: value` separated by ", " in files.
enum class Layout { Console, File };

// The fixed settings of one output. `colors` is honoured only with the console layout.
struct LineStyle {
  Layout layout;
  bool colors;
};

// One event as the outputs receive it; `span` is the innermost span or null.
struct Event {
  Level level;
  std::string_view target;
  const SpanRecord* span;
  std::string_view message;
};

// The level's text, always five characters wide ("ERROR", " WARN", " INFO", "DEBUG", "TRACE").
std::string_view level_text(Level level);

// Appends `text` in quoted form: inside double quotes, with backslash escapes for quotes,
// backslashes, tab, CR, LF and NUL, and \u{hex} for other invisible or control characters.
// Bytes that are not UTF-8 are shown as U+FFFD.
void append_quoted(fmt::memory_buffer& out, std::string_view text);

// Renders span fields (text values) in the layout of `style`, without the braces around them.
std::string format_fields(const std::vector<Field>& fields, LineStyle style);

// Appends the whole line for `event` at time `now`, ending with a line feed.
void format_line(fmt::memory_buffer& out, LineStyle style, TimePoint now, const Event& event);

}  // namespace vantor::logging

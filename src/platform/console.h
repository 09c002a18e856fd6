// The standard streams and the console behind them: whether they are consoles, their width,
// writes in one piece, escape sequences and text attributes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/errors.h"

namespace vantor::platform {

enum class Stream { Out, Err };

// True when `s` is an interactive console (Windows: its console mode can be read; POSIX: isatty).
bool is_console(Stream s);

// True when `s` is a console or, on Windows, an MSYS or Cygwin pseudo-terminal pipe.
bool is_terminal(Stream s);

// The visible width in columns of the console behind `s`, or nothing when it is not a console.
std::optional<int> console_width(Stream s);

// Writes all of `utf8` to `s` in one piece; a Windows console receives it as UTF-16.
// Write failures are ignored. Callers serialise their own lines.
void write_stream(Stream s, std::string_view utf8);

// Switches the console behind `s` to escape-sequence processing. Success when `s` is no console.
Result<void, OsError> enable_console_escapes(Stream s);

// How a piece of console text looks: attributes and a foreground colour.
enum class TextColor { Default, Red, Green, Yellow };
struct TextStyle {
  bool bold = false;
  bool underline = false;
  TextColor color = TextColor::Default;
};

// A piece of text and its look. Does not own the text.
struct StyledText {
  TextStyle style;
  std::string_view text;
};

// Writes `parts` to the console behind `s` in order, showing each style through the console's
// text attributes (for consoles that cannot process escape sequences) and restoring the previous
// attributes after each part. POSIX and non-consoles get the plain text. Failures are ignored.
void write_with_console_attributes(Stream s, std::span<const StyledText> parts);

// Start-up console preparation for standard output (processed output and virtual-terminal
// processing). Standard output that is not a console is left alone and counts as success.
// The error is the finished message text: system text and the result code "(0x8007XXXX)".
Result<void, std::string> prepare_console();

}  // namespace vantor::platform

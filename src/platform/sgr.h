// The one table of terminal escape sequences (ECMA-48 select graphic rendition) that coloured
// output is written with, and the one place that names the program's three colour decisions.
//
// Three outputs colour their text, each by a rule of its own, on purpose:
// - Command-line texts (help, version, usage errors): `cli_text::use_color` in
//   cli_text/output.cc. Decided per stream from NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM, CI and
//   whether the stream is a terminal: these texts are read by people and captured by scripts, so
//   they follow the common command-line conventions and stay plain in pipes and files.
// - Log lines on the console: `console_colors` in logging/install.cc. On unless NO_COLOR is
//   present as readable text (even empty), whatever standard error is, decided once when the
//   sink is installed: the log is the running record, and a redirected log keeps the level
//   colours so that a viewer that shows escapes reads it as the console did. Log files are never
//   coloured.
// - The failure report: `colors_on` in report/settings.cc. FORCE_COLOR (with its levels), then
//   CLICOLOR_FORCE, NO_COLOR, TERM "dumb" and whether standard error is a terminal (or
//   IGNORE_IS_TERMINAL), decided when the failure is made: the report keeps the conventions of
//   diagnostic reports, which honour FORCE_COLOR over everything else.
#pragma once

#include <string_view>

namespace vantor::platform::sgr {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kItalic = "\x1b[3m";
inline constexpr std::string_view kUnderline = "\x1b[4m";

// Foreground colours.
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kBlue = "\x1b[34m";
inline constexpr std::string_view kMagenta = "\x1b[35m";
inline constexpr std::string_view kCyan = "\x1b[36m";

}  // namespace vantor::platform::sgr

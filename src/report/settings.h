// The settings a failure report is printed with, read from the environment and the console
// when a failure is made. Detection reads process-wide state; call it from one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vantor::report {

// How a failure will be printed.
struct Settings {
  bool narrated = false;  // plain narrated layout instead of the graphical one
  int width = 80;         // wrap width in columns (graphical layout)
  bool unicode = true;    // Unicode glyphs rather than ASCII (graphical layout)
  bool colors = false;    // SGR colours (graphical layout)
};

// What the settings are decided from.
struct Surroundings {
  // The value of an environment variable when it is present and valid text; nothing otherwise.
  std::function<std::optional<std::string>(const char*)> env;
  bool stderr_is_terminal = false;    // a console, or an MSYS/Cygwin pseudo-terminal pipe
  std::optional<int> stdout_columns;  // the width of standard output's console window
};

// The settings that `s` calls for.
Settings settings_from(const Surroundings& s);

// Reads the settings from the process environment and the console as they are now.
Settings detect_settings();

}  // namespace vantor::report

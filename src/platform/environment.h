// What the process was started with: its environment variables and its command line, as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantor::platform {

// The value of environment variable `name` when it is present and valid Unicode text.
std::optional<std::string> env_text(const char* name);

// Sets environment variable `name` to `value`, or removes it when `value` is nothing. Meant for
// tests and start-up; not safe while other threads read the environment.
void set_env(const char* name, const std::optional<std::string>& value);

// One command-line word as UTF-8. An invalid word (not valid text on this platform) has each
// invalid part replaced by U+FFFD and `valid` false.
struct ArgWord {
  std::string text;
  bool valid = true;
};

// The process's command line, program name first. POSIX reads `argv`; Windows ignores it and
// reads the process's UTF-16 command line.
std::vector<ArgWord> command_line(int argc, char** argv);

}  // namespace vantor::platform

// Environment and command line on POSIX.
#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"
#include "platform/utf8.h"

namespace vantor::platform {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 look the same to the caller; a variable set
  // to nothing comes back as an empty string.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  // An empty string still sets the variable; only nullopt removes it.
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::vector<ArgWord> command_line(int argc, char** argv) {
  std::vector<ArgWord> words;
  words.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string_view raw = argv[i];
    if (is_valid_utf8(raw)) {
      words.push_back({std::string(raw), true});
    } else {
      // The flag tells the caller that this text was altered and no longer matches the bytes
      // given.
      words.push_back({to_utf8_lossy(raw), false});
    }
  }
  return words;
}

}  // namespace vantor::platform

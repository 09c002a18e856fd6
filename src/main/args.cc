// Temporary parser: -c, -l and -d with separate values.
#include "main/args.h"

#include <cstdlib>

namespace vantor::main {

Args Args::parse(std::span<const platform::ArgWord> words) {
  Args args;
  for (std::size_t i = 1; i + 1 < words.size(); i += 2) {
    const std::string& opt = words[i].text;
    const std::string& value = words[i + 1].text;
    if (opt == "-c") args.config_path = value;
    if (opt == "-d") args.log_dir = value;
    if (opt == "-l") {
      static constexpr const char* kNames[] = {"error", "warn", "info", "debug", "trace"};
      for (int l = 0; l < 5; ++l) {
        if (value == kNames[l]) args.log_level = static_cast<logging::Level>(l);
      }
    }
  }
  return args;
}

}  // namespace vantor::main

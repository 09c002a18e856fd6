#include "report/failure.h"

#include <fmt/format.h>

#include "platform/platform.h"

namespace vantor::report {

Settings detect_settings() { return Settings{}; }

Failure make_failure(std::string message, std::vector<std::string> causes,
                     std::optional<std::string> help) {
  return Failure{std::move(message), std::move(causes), std::move(help), detect_settings()};
}

std::string render(const Failure& f) {
  std::string out = fmt::format("  x {}\n", f.message);
  for (const auto& c : f.causes) out += fmt::format("  `-> {}\n", c);
  if (f.help) out += fmt::format("  help: {}\n", *f.help);
  return out;
}

void print(const Failure& f) {
  platform::write_stream(platform::Stream::Err, fmt::format("Error: {}\n", render(f)));
}

}  // namespace vantor::report

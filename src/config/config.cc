// Temporary loader: reads `[[proxy]]` sections with `listen` and `connect` basic strings.
#include "config/config.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/platform.h"

namespace vantor::config {

std::optional<std::string> get_config_path() {
  if (auto v = platform::env_text("VANTOR_CONFIG")) return v;
  return platform::profile_path(".config/vantor.toml");
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

Result<Config, Error> load(std::optional<std::string> config_path) {
  auto def = get_config_path();
  if (!def) return Err{Error{ConfigPathNotFound{}}};
  std::string path = config_path ? *config_path : *def;
  auto text = platform::read_file(path);
  if (!text) return Err{Error{Io{path, platform::error_text(text.error())}}};
  Config config;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line == "[[proxy]]") {
      if (!config.proxy) config.proxy.emplace();
      config.proxy->emplace_back();
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line == "proxy = []") config.proxy.emplace();
    auto eq = line.find('=');
    if (eq == std::string_view::npos || !config.proxy || config.proxy->empty()) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() < 2 || value.front() != '"') continue;
    value = value.substr(1, value.find('"', 1) - 1);
    if (key == "listen") config.proxy->back().listen = value;
    if (key == "connect") config.proxy->back().connect = value;
  }
  return config;
}

report::Failure to_failure(const Error& e) {
  if (auto* io = std::get_if<Io>(&e)) {
    return report::make_failure(
        fmt::format("Can not open file \"{}\"", io->path), {io->source},
        "You can set specific config file to use with `--config-path <CONFIG_PATH>`, or by "
        "setting the `VANTOR_CONFIG` environment variable");
  }
  if (auto* parse = std::get_if<Parse>(&e)) {
    return report::make_failure(fmt::format("Parsing config file \"{}\" failed", parse->path),
                                {parse->source});
  }
  return report::make_failure("Failed to get config path");
}

}  // namespace vantor::config

#include "config/config.h"

#include <fmt/format.h>

#include "config/schema.h"
#include "logging/log.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace vantor::config {
namespace {

constexpr std::string_view kTarget = "vantor::config";
constexpr std::string_view kIoHelp =
    "You can set specific config file to use with `--config-path <CONFIG_PATH>`, or by setting "
    "the `VANTOR_CONFIG` environment variable";

}  // namespace

std::optional<std::string> get_config_path() {
  // Tests presence, not content: an empty value counts as set and is returned as it stands.
  if (auto value = platform::env_text("VANTOR_CONFIG")) {
    logging::log(logging::Level::Debug, kTarget, "VANTOR_CONFIG is set: {}", *value);
    return value;
  }
  logging::log(logging::Level::Debug, kTarget, "VANTOR_CONFIG is not set");
  auto path = platform::profile_path(".config/vantor.toml");
  if (!path) return std::nullopt;
  logging::log(logging::Level::Debug, kTarget, "Using default config path: {}", *path);
  return path;
}

Result<std::string, Error> find_path(std::optional<std::string> config_path) {
  // Looked up even when a path is given, for its log events; a given path needs no default.
  auto default_path = get_config_path();
  if (!config_path && !default_path) return Err{Error{ConfigPathNotFound{}}};
  return config_path ? std::move(*config_path) : std::move(*default_path);
}

Result<Config, Error> load(std::optional<std::string> config_path) {
  auto path = find_path(std::move(config_path));
  if (!path) return Err{std::move(path.error())};
  return load_file(*path);
}

Result<Config, Error> load_file(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text) return Err{Error{Io{path, platform::error_text(text.error())}}};
  if (!platform::is_valid_utf8(*text)) {
    return Err{Error{Io{path, "stream did not contain valid UTF-8"}}};
  }
  auto config = read_config(*text);
  if (!config) return Err{Error{Parse{path, std::move(config.error())}}};
  return std::move(*config);
}

report::Failure to_failure(const Error& e) {
  if (auto* io = std::get_if<Io>(&e)) {
    return report::make_failure(fmt::format("Can not open file \"{}\"", io->path), {io->source},
                                std::string(kIoHelp));
  }
  if (auto* parse = std::get_if<Parse>(&e)) {
    return report::make_failure(fmt::format("Parsing config file \"{}\" failed", parse->path),
                                {parse->source.display()});
  }
  // The one alternative left is ConfigPathNotFound, which carries no data to quote.
  return report::make_failure("Failed to get config path");
}

}  // namespace vantor::config

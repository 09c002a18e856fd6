/*
 * Loads the file and turns a load error, or a configuration that defines no proxies, into a
 * report::Failure.
 */
#include "main/load.h"

namespace vantor::main {

Result<config::Config, report::Failure> load_config(const std::string& path) {
  auto loaded = config::load_file(path);
  if (!loaded) return Err{config::to_failure(loaded.error())};
  if (!loaded->proxy) return Err{report::make_failure("No proxies defined in config")};
  return std::move(*loaded);
}

}  // namespace vantor::main

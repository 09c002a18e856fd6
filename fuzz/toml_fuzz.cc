// The TOML reader and the configuration schema on top of it, with the error text and the
// failure report that show their errors. The bytes are a configuration file's content.
#include <string>

#include "config/config.h"
#include "config/schema.h"
#include "config/toml.h"
#include "fuzz.h"
#include "platform/utf8.h"
#include "report/failure.h"

namespace {

using vantor::config::TomlReadError;
using vantor::fuzz::require;

void check_error(const TomlReadError& e, std::string_view text) {
  require(e.document == text, "an error holds the whole text");
  require(e.span && e.span->start <= e.span->end && e.span->end <= text.size(),
          "an error's span lies inside the text");
  std::string shown = e.display();
  require(!shown.empty() && shown.back() == '\n', "an error text ends with a line feed");
  require(!vantor::platform::is_valid_utf8(text) || vantor::platform::is_valid_utf8(shown),
          "the error text of valid UTF-8 is valid UTF-8");
}

// What the user finally reads: the Parse error as a failure report.
void check_report(const TomlReadError& e) {
  vantor::report::Failure f =
      vantor::config::to_failure(vantor::config::Error{vantor::config::Parse{"fuzz.toml", e}});
  f.settings = vantor::report::Settings{};
  std::string report = vantor::report::render(f);
  require(!report.empty() && report.back() == '\n', "a report ends with a line feed");
}

}  // namespace

int vantor_fuzz_toml(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = vantor::config::toml::parse(text);
  auto config = vantor::config::read_config(text);
  if (!document) {
    check_error(document.error(), text);
    require(!config && config.error().reason == document.error().reason &&
                config.error().span == document.error().span,
            "the schema reports the reader's error unchanged");
  }
  if (!config) {
    check_error(config.error(), text);
    check_report(config.error());
    return 0;
  }
  require(document.has_value(), "a configuration is a TOML document");
  if (config->proxy) {
    for (const auto& p : *config->proxy) {
      require(vantor::platform::is_valid_utf8(p.listen) && vantor::platform::is_valid_utf8(p.connect),
              "entry texts are valid UTF-8");
    }
  }
  return 0;
}

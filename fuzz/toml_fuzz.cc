// The TOML reader and the configuration schema on top of it, with the error text and the
// failure report that show their errors. The bytes are a configuration file's content.
#include <string>
#include <variant>
#include <vector>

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
  // The presence test comes first, so an error without a span fails the property before the span
  // is read. The end is exclusive: for an empty text only 0..0 passes.
  require(e.span && e.span->start <= e.span->end && e.span->end <= text.size(),
          "an error's span lies inside the text");
  std::string shown = e.display();
  require(!shown.empty() && shown.back() == '\n', "an error text ends with a line feed");
  // An implication: when the input itself is invalid UTF-8, nothing is asked of the error text's
  // encoding.
  require(!vantor::platform::is_valid_utf8(text) || vantor::platform::is_valid_utf8(shown),
          "the error text of valid UTF-8 is valid UTF-8");
}

bool inside(vantor::config::toml::Span span, std::string_view text) {
  return span.start <= span.end && span.end <= text.size();
}

void check_datetime(const vantor::config::toml::Datetime& d) {
  // Leaves three shapes: a date alone, a time alone, or both. Only the last may carry an offset.
  require(d.date || d.time, "a date-time has a date or a time");
  require(!d.offset || (d.date && d.time), "only a full date-time has an offset");
  if (d.date) {
    // Each field is checked by itself; the upper bound of the day is 31 whatever the month.
    require(d.date->year >= 0 && d.date->year <= 9999 && d.date->month >= 1 &&
                d.date->month <= 12 && d.date->day >= 1 && d.date->day <= 31,
            "a date's fields are in range");
  }
  if (d.time) {
    // Second 60 is allowed because a leap second is written that way.
    require(d.time->hour >= 0 && d.time->hour < 24 && d.time->minute >= 0 && d.time->minute < 60 &&
                d.time->second >= 0 && d.time->second <= 60 && d.time->nanosecond < 1'000'000'000 &&
                d.time->fraction_digits >= 0 && d.time->fraction_digits <= 9,
            "a time's fields are in range");
  }
  if (d.offset) {
    // Both bounds are strict, so the widest offsets are +23:59 and -23:59, which is 1439 minutes
    // either way.
    require(d.offset->minutes > -24 * 60 && d.offset->minutes < 24 * 60,
            "an offset is less than a day");
  }
}

// Every value of a document that was read: spans inside the text, strings valid UTF-8 (escapes
// included), date-times in range.
void check_value(const vantor::config::toml::Value& v, std::string_view text) {
  using namespace vantor::config::toml;
  // The span is optional because the root table is wrapped in a Value without one. Keys have no
  // such exception: their spans are always checked.
  require(!v.span || inside(*v.span, text), "a value's span lies inside the text");
  if (const auto* str = std::get_if<std::string>(&v.data)) {
    require(vantor::platform::is_valid_utf8(*str), "a string value is valid UTF-8");
  } else if (const auto* d = std::get_if<Datetime>(&v.data)) {
    check_datetime(*d);
  } else if (const auto* array = std::get_if<Array>(&v.data)) {
    // Recurses into each item, so the call depth follows the nesting of the document. Kinds
    // without a branch here have only their span checked.
    for (const Value& item : array->items) check_value(item, text);
  } else if (const auto* table = std::get_if<Table>(&v.data)) {
    for (const Entry& e : table->entries()) {
      require(inside(e.key_span, text), "a key's span lies inside the text");
      require(vantor::platform::is_valid_utf8(e.key), "a key is valid UTF-8");
      check_value(e.value, text);
    }
  }
}

// What the user finally reads: the Parse error as a failure report.
void check_report(const TomlReadError& e) {
  vantor::report::Failure f =
      vantor::config::to_failure(vantor::config::Error{vantor::config::Parse{"fuzz.toml", e}});
  // Replaces whatever settings to_failure left in the failure with default-constructed ones before
  // rendering.
  f.settings = vantor::report::Settings{};
  std::string report = vantor::report::render(f);
  require(!report.empty() && report.back() == '\n', "a report ends with a line feed");
}

}  // namespace

int vantor_fuzz_toml(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes are read twice, by the reader alone and through the schema, so that the two
  // outcomes can be compared below.
  auto document = vantor::config::toml::parse(text);
  auto config = vantor::config::read_config(text);
  if (document) {
    check_value(vantor::config::toml::Value{std::move(*document), std::nullopt}, text);
  } else {
    check_error(document.error(), text);
    // A text that the reader rejects must fail in the schema too, and `!config` is tested first
    // because error() may only be called on a failed Result. The reverse is not required: a
    // document can read well and still break the schema.
    require(!config && config.error().reason == document.error().reason &&
                config.error().span == document.error().span,
            "the schema reports the reader's error unchanged");
  }
  if (!config) {
    check_error(config.error(), text);
    check_report(config.error());
    return 0;
  }
  // A configuration without proxy entries gives an empty vector here, so the loop does nothing.
  // The loop keeps the temporary from value_or alive until it ends.
  for (const auto& p : config->proxy.value_or(std::vector<vantor::config::Proxy>{})) {
    require(vantor::platform::is_valid_utf8(p.listen) && vantor::platform::is_valid_utf8(p.connect),
            "entry texts are valid UTF-8");
  }
  return 0;
}

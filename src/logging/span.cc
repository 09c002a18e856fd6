/*
 * Builds the record behind a span with its fields rendered in three styles up front, then picks
 * one of those texts or follows the parent links to list span names.
 */
#include "logging/span.h"

#include <algorithm>
#include <memory>

namespace vantor::logging {

Span Span::make(std::string_view name, std::vector<Field> fields, const Span& parent) {
  auto record = std::make_shared<SpanRecord>();
  record->name = std::string(name);
  record->console_plain = format_fields(fields, {Layout::Console, false});
  record->console_colored = format_fields(fields, {Layout::Console, true});
  record->file = format_fields(fields, {Layout::File, false});
  // Moved only after the three renderings above have read it.
  record->fields = std::move(fields);
  record->parent = parent;
  return Span(std::shared_ptr<const SpanRecord>(std::move(record)));
}

const std::string& SpanRecord::rendered_fields(LineStyle style) const {
  if (style.layout == Layout::File) return file;
  return style.colors ? console_colored : console_plain;
}

std::vector<std::string> SpanRecord::path_names() const {
  std::vector<std::string> names;
  // Stops at the first parent without a record; names come innermost first, hence the reversal.
  for (const SpanRecord* r = this; r != nullptr; r = r->parent.record()) names.push_back(r->name);
  std::reverse(names.begin(), names.end());
  return names;
}

}  // namespace vantor::logging

// The immutable record behind a Span. Made once, then shared read-only by every thread that
// holds the span or one of its children.
#pragma once

#include <string>
#include <vector>

#include "logging/format.h"
#include "logging/log.h"

namespace vantor::logging {

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
  Span parent;
  // `fields` rendered once, when the span is made, in every layout a line can use, so that no
  // line re-renders them whatever outputs are installed then or later.
  std::string console_plain;
  std::string console_colored;
  std::string file;

  // The rendered fields for `style` (empty when the span has no fields).
  const std::string& rendered_fields(LineStyle style) const;

  // Span names from the outermost span down to this one.
  std::vector<std::string> path_names() const;
};

}  // namespace vantor::logging

#include "metrics/text.h"

#include <fmt/format.h>

#include <cmath>

namespace vantor::metrics {

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_help(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counts up to 2^53 are exact in a double and show as integers.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

void TextWriter::family(std::string_view name, std::string_view help, Type type) {
  std::string_view type_name = type == Type::counter ? "counter"
                               : type == Type::gauge ? "gauge"
                                                     : "histogram";
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name,
                 escape_help(help), name, type_name);
}

void TextWriter::labels_text(Labels labels, std::string_view extra_name,
                             std::string_view extra_value) {
  if (labels.empty() && extra_name.empty()) return;
  out_ += '{';
  bool first = true;
  for (const Label& l : labels) {
    if (!first) out_ += ',';
    first = false;
    fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", l.name, escape_label_value(l.value));
  }
  if (!extra_name.empty()) {
    if (!first) out_ += ',';
    fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", extra_name, extra_value);
  }
  out_ += '}';
}

void TextWriter::sample(std::string_view name, Labels labels, double value) {
  out_ += name;
  labels_text(labels, {}, {});
  out_ += ' ';
  out_ += number_text(value);
  out_ += '\n';
}

void TextWriter::histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum) {
  std::uint64_t cumulative = 0;
  const std::string bucket = fmt::format("{}_bucket", name);
  for (std::size_t i = 0; i <= bounds.size() && i < counts.size(); ++i) {
    cumulative += counts[i];
    out_ += bucket;
    labels_text(labels, "le", i < bounds.size() ? number_text(bounds[i]) : "+Inf");
    fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
  }
  fmt::format_to(std::back_inserter(out_), "{}_sum", name);
  labels_text(labels, {}, {});
  fmt::format_to(std::back_inserter(out_), " {}\n{}_count", number_text(sum), name);
  labels_text(labels, {}, {});
  fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
}

}  // namespace vantor::metrics

/*
 * Writes metrics in the text exposition format, appending everything to the one string out_.
 * family puts the HELP and TYPE lines, to be followed by that family's sample or histogram lines;
 * label values and help texts are escaped on the way. Integer counts have their own path that does
 * not go through double, so they stay exact at any size.
 */
#include "metrics/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vantor::metrics {

namespace {

// Appends `text` with backslash and line feed escaped, and double quotes too when `quotes`.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  // Going byte by byte leaves UTF-8 text whole, as no byte of a multi-byte character equals one of
  // the escaped ones.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  append_escaped(out, value, true);
  return out;
}

std::string escape_help(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

std::string number_text(double value) {
  // NaN and the infinities must be out of the way before the cast to an integer below, which is
  // undefined for them.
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
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help),
                 name, type_name);
}

// The closing brace is left to the caller, so that histogram can add its `le` label; without
// labels nothing is written.
void TextWriter::open_labels(Labels labels) {
  bool first = true;
  for (const Label& l : labels) {
    out_ += first ? '{' : ',';
    first = false;
    out_ += l.name;
    out_ += "=\"";
    append_escaped(out_, l.value, true);
    out_ += '"';
  }
}

void TextWriter::append_count(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the buffer suffices and ec needs no look.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void TextWriter::sample(std::string_view name, Labels labels, double value) {
  out_ += name;
  open_labels(labels);
  if (!labels.empty()) out_ += '}';
  out_ += ' ';
  out_ += number_text(value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
  out_ += name;
  open_labels(labels);
  if (!labels.empty()) out_ += '}';
  out_ += ' ';
  append_count(value);
  out_ += '\n';
}

void TextWriter::histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum) {
  // The bound texts are reused while address and size match. Values are not compared, so a bounds
  // array must keep its contents between calls.
  if (bounds_of_texts_ != bounds.data() || bound_texts_.size() != bounds.size()) {
    bound_texts_.clear();
    for (double b : bounds) bound_texts_.push_back(number_text(b));
    bounds_of_texts_ = bounds.data();
  }
  // The labels are escaped once and copied to every line of the histogram.
  const std::size_t at = out_.size();
  open_labels(labels);
  const std::string opened = out_.substr(at);  // `{a="x"`, or nothing without labels
  out_.resize(at);
  const std::string bucket =
      fmt::format("{}_bucket{}", name, opened.empty() ? "{le=\"" : opened + ",le=\"");
  const std::string label_text = opened.empty() ? opened : opened + "}";
  std::uint64_t cumulative = 0;
  // `counts` holds one number per bucket, with one more than `bounds` for +Inf, and is shown
  // cumulatively: 1, 0, 2 for two bounds gives 1, 1, 3, and the _count line repeats the 3.
  for (std::size_t i = 0; i <= bounds.size() && i < counts.size(); ++i) {
    cumulative += counts[i];
    out_ += bucket;
    out_ += i < bounds.size() ? std::string_view(bound_texts_[i]) : std::string_view("+Inf");
    out_ += "\"} ";
    append_count(cumulative);
    out_ += '\n';
  }
  out_ += name;
  out_ += "_sum";
  out_ += label_text;
  out_ += ' ';
  out_ += number_text(sum);
  out_ += '\n';
  out_ += name;
  out_ += "_count";
  out_ += label_text;
  out_ += ' ';
  append_count(cumulative);
  out_ += '\n';
}

}  // namespace vantor::metrics

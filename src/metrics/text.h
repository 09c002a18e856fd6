// The Prometheus text exposition format (version 0.0.4): metric families with their HELP and
// TYPE lines, samples with escaped label values, and histograms with cumulative buckets, +Inf,
// _sum and _count. Pure text; one writer per scrape.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::metrics {

// A label's name and value; the value is escaped as it is written.
struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::span<const Label>;

enum class Type { counter, gauge, histogram };

// `value` with backslash, double quote and line feed escaped, as a label value must be.
std::string escape_label_value(std::string_view value);
// `text` with backslash and line feed escaped, as a HELP line must be.
std::string escape_help(std::string_view text);
// A sample value: an integer as its digits, others in the shortest form that reads back.
std::string number_text(double value);

class TextWriter {
 public:
  // The HELP and TYPE lines of family `name`; its samples follow.
  void family(std::string_view name, std::string_view help, Type type);
  // One sample of the family just begun: `name` (with a _total or other suffix as the family
  // has it), `labels` and `value`.
  void sample(std::string_view name, Labels labels, double value);
  // The same for a count, written exactly however large.
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  // One histogram series of family `name`: `counts` per bucket, not cumulative, with one more
  // than `bounds` for what lies above them all; `sum` of what was observed.
  void histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  // Room for `bytes` of text, so that a scrape grows its buffer once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // `{a="x",b="y"` without its closing brace, or nothing without labels.
  void open_labels(Labels labels);
  void append_count(std::uint64_t value);
  std::string out_;
  // The texts of the last bounds a histogram had: the same ones come again and again.
  const double* bounds_of_texts_ = nullptr;
  std::vector<std::string> bound_texts_;
};

}  // namespace vantor::metrics

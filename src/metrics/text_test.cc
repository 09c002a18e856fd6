/*
 * Pins the text that the two escaping functions, the number formatter and the writer produce,
 * comparing whole strings so that a stray space, a changed label order or a missing line feed
 * fails. Escaping and numbers run through tables of input and wanted text. The writer's tests make
 * their calls in output order and compare everything gathered in the writer at the end.
 */
#include "metrics/text.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vantor::metrics {
namespace {

TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string_view in, label, help;
  };
  // A double quote is where the two differ: a"b gains a backslash as a label value but stays as it
  // is in HELP text.
  const Case kCases[] = {{"127.0.0.1:80", "127.0.0.1:80", "127.0.0.1:80"},
                         {"a\"b", "a\\\"b", "a\"b"},
                         {"a\\b", "a\\\\b", "a\\\\b"},
                         {"a\nb", "a\\nb", "a\\nb"},
                         {"[::1]:9", "[::1]:9", "[::1]:9"},
                         {"", "", ""}};
  for (const Case& c : kCases) {
    EXPECT_EQ(escape_label_value(c.in), c.label) << c.in;
    EXPECT_EQ(escape_help(c.in), c.help) << c.in;
  }
}

TEST(MetricsText, NumbersAsIntegersWhenWhole) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Being whole is not enough for plain digits: 86400 keeps them, while 1e20 comes out as 1e+20.
  const Case kCases[] = {{0, "0"},     {1, "1"},        {86400, "86400"}, {0.001, "0.001"},
                         {2.5, "2.5"}, {1e20, "1e+20"}, {-0.25, "-0.25"}};
  for (const Case& c : kCases) EXPECT_EQ(number_text(c.in), c.want) << c.in;
}

TEST(MetricsText, FamilySamplesAndLabels) {
  TextWriter w;
  w.family("vantor_bytes_total", "Bytes\nrelayed.", Type::counter);
  const std::vector<Label> labels{{"listen", "a\"b"}, {"direction", "upstream"}};
  w.sample("vantor_bytes_total", labels, std::uint64_t{12});
  // The largest 64-bit count, 2^64 - 1, has no exact double; through the double overload it would
  // round to 18446744073709551616.
  w.sample("vantor_bytes_total", labels, std::uint64_t{18446744073709551615u});
  w.family("vantor_start_time_seconds", "Start.", Type::gauge);
  w.sample("vantor_start_time_seconds", {}, 1.5);
  EXPECT_EQ(w.text(),
            "# HELP vantor_bytes_total Bytes\\nrelayed.\n"
            "# TYPE vantor_bytes_total counter\n"
            "vantor_bytes_total{listen=\"a\\\"b\",direction=\"upstream\"} 12\n"
            "vantor_bytes_total{listen=\"a\\\"b\",direction=\"upstream\"} 18446744073709551615\n"
            "# HELP vantor_start_time_seconds Start.\n"
            "# TYPE vantor_start_time_seconds gauge\n"
            "vantor_start_time_seconds 1.5\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  TextWriter w;
  const std::array<double, 3> bounds{0.001, 0.5, 1};
  const std::array<std::uint64_t, 4> counts{2, 0, 3, 1};  // the last is above every bound
  const std::vector<Label> labels{{"listen", ":80"}};
  // The counts 2, 0, 3, 1 add up to 2, 2, 5, 6, so +Inf and _count agree.
  w.histogram("d", labels, bounds, counts, 7.25);
  EXPECT_EQ(w.text(),
            "d_bucket{listen=\":80\",le=\"0.001\"} 2\n"
            "d_bucket{listen=\":80\",le=\"0.5\"} 2\n"
            "d_bucket{listen=\":80\",le=\"1\"} 5\n"
            "d_bucket{listen=\":80\",le=\"+Inf\"} 6\n"
            "d_sum{listen=\":80\"} 7.25\n"
            "d_count{listen=\":80\"} 6\n");
  // Without labels, le stands alone in the braces and _sum and _count have none; empty buckets are
  // still written.
  TextWriter bare;
  bare.histogram("e", {}, bounds, std::array<std::uint64_t, 4>{}, 0);
  EXPECT_EQ(bare.text(),
            "e_bucket{le=\"0.001\"} 0\ne_bucket{le=\"0.5\"} 0\ne_bucket{le=\"1\"} 0\n"
            "e_bucket{le=\"+Inf\"} 0\ne_sum 0\ne_count 0\n");
}

}  // namespace
}  // namespace vantor::metrics

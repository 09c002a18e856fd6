/*
 * Compares complete log lines, quoted values, timestamps and day boundaries with their exact
 * expected text or number. Small helpers render into a fresh buffer and return a string, so each
 * check reads as input against output. The same forwarder span is shown in the plain, coloured and
 * file styles, which makes the differences between the layouts visible. The table tests at the end
 * cover escapes, unusual years and times before 1970, where rounding in the wrong direction would
 * show.
 */
#include "logging/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/span.h"

namespace vantor::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr LineStyle kPlain{Layout::Console, false};
constexpr LineStyle kColored{Layout::Console, true};
constexpr LineStyle kFile{Layout::File, false};

// 2025-03-01T09:15:02.123456Z, the time of the first worked example.
const TimePoint kStarting = sys_days{2025y / March / 1} + 9h + 15min + 2s + 123456us;

// The values contain colons and dots but nothing that needs an escape, so they show the plain
// quoted form.
Span forwarder_span() {
  return Span::make("TCP", {{"listen", "0.0.0.0:8080"}, {"connect", "10.0.0.5:80"}});
}

// The event holds only a pointer to the span's record. A temporary span passed as an argument is
// fine, since it lives until the full expression of the call has ended.
std::string line(LineStyle style, TimePoint now, Level level, std::string_view target,
                 const Span& span, std::string_view message) {
  fmt::memory_buffer out;
  format_line(out, style, now, Event{level, target, span.record(), message});
  return fmt::to_string(out);
}

std::string timestamp(TimePoint t) {
  fmt::memory_buffer out;
  append_timestamp(out, t);
  return fmt::to_string(out);
}

std::string quoted_form(std::string_view text) {
  fmt::memory_buffer out;
  append_quoted(out, text);
  return fmt::to_string(out);
}

// The two blanks before INFO are the separator and the blank that pads the level to five
// characters.
TEST(LogLine, ForwarderEventOnPlainConsole) {
  EXPECT_EQ(line(kPlain, kStarting, Level::Info, "vantor::proxy", forwarder_span(), "Starting"),
            "2025-03-01T09:15:02.123456Z  INFO TCP{listen=\"0.0.0.0:8080\" "
            "connect=\"10.0.0.5:80\"}: vantor::proxy: Starting\n");
}

// In the expected text 2 is dim, 32 green, 1 bold, 3 italic and 0 the reset. Quoted values,
// separating blanks and the message carry no codes.
TEST(LogLine, ForwarderEventOnColoredConsoleStylesEachPieceOnItsOwn) {
  EXPECT_EQ(line(kColored, kStarting, Level::Info, "vantor::proxy", forwarder_span(), "Starting"),
            "\x1b[2m2025-03-01T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1mTCP\x1b[0m\x1b[1m{\x1b[0m\x1b[3mlisten\x1b[0m\x1b[2m=\x1b[0m\"0.0.0.0:8080\" "
            "\x1b[3mconnect\x1b[0m\x1b[2m=\x1b[0m\"10.0.0.5:80\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mvantor::proxy\x1b[0m\x1b[2m:\x1b[0m Starting\n");
}

TEST(LogLine, ForwarderEventInFile) {
  EXPECT_EQ(line(kFile, kStarting, Level::Info, "vantor::proxy", forwarder_span(), "Starting"),
            "2025-03-01T09:15:02.123456Z  INFO TCP{listen: \"0.0.0.0:8080\", "
            "connect: \"10.0.0.5:80\"}: vantor::proxy: message: Starting\n");
}

// The flag must have no effect on the span's fields either, as they are rendered separately from
// the rest of the line.
TEST(LogLine, FileLayoutIgnoresColorFlag) {
  EXPECT_EQ(line({Layout::File, true}, kStarting, Level::Info, "vantor::proxy", forwarder_span(),
                 "Starting"),
            line(kFile, kStarting, Level::Info, "vantor::proxy", forwarder_span(), "Starting"));
}

TEST(LogLine, ConnectionEventShowsBothSpans) {
  // The handler span has no fields, so it appears without braces, directly after the colon of its
  // parent.
  const Span handler = Span::make("handler", {}, forwarder_span());
  // 17 microseconds must be padded to six digits and appear as .000017.
  const TimePoint at = sys_days{2025y / March / 1} + 9h + 16min + 40s + 17us;
  const std::string message = "Proxy 0.0.0.0:8080 connected to upstream 10.0.0.5:80";
  EXPECT_EQ(line(kPlain, at, Level::Debug, "vantor::proxy", handler, message),
            "2025-03-01T09:16:40.000017Z DEBUG TCP{listen=\"0.0.0.0:8080\" "
            "connect=\"10.0.0.5:80\"}:handler: vantor::proxy: " +
                message + "\n");
  EXPECT_EQ(line(kFile, at, Level::Debug, "vantor::proxy", handler, message),
            "2025-03-01T09:16:40.000017Z DEBUG TCP{listen: \"0.0.0.0:8080\", "
            "connect: \"10.0.0.5:80\"}:handler: vantor::proxy: message: " +
                message + "\n");
  EXPECT_EQ(line(kColored, at, Level::Debug, "vantor::proxy", handler, "m"),
            "\x1b[2m2025-03-01T09:16:40.000017Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
            "\x1b[1mTCP\x1b[0m\x1b[1m{\x1b[0m\x1b[3mlisten\x1b[0m\x1b[2m=\x1b[0m\"0.0.0.0:8080\" "
            "\x1b[3mconnect\x1b[0m\x1b[2m=\x1b[0m\"10.0.0.5:80\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"
            "\x1b[1mhandler\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mvantor::proxy\x1b[0m\x1b[2m:\x1b[0m m\n");
}

TEST(LogLine, EventOutsideSpans) {
  // An empty Span gives a null record, so the path and the blank after it are both left out.
  const TimePoint at = sys_days{2025y / March / 1} + 18h + 42min + 7s + 503211us;
  const std::string message = "Nothing left to do, exiting..";
  EXPECT_EQ(line(kPlain, at, Level::Info, "vantor", Span{}, message),
            "2025-03-01T18:42:07.503211Z  INFO vantor: Nothing left to do, exiting..\n");
  EXPECT_EQ(line(kFile, at, Level::Info, "vantor", Span{}, message),
            "2025-03-01T18:42:07.503211Z  INFO vantor: message: Nothing left to do, exiting..\n");
}

// The padding blank of WARN and INFO lies inside the colour codes, because it is part of the level
// text.
TEST(LogLine, LevelTextsAndColors) {
  struct Case {
    Level level;
    std::string plain;
    std::string colored;
  };
  const Case kCases[] = {
      {Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
      {Level::Warn, " WARN", "\x1b[33m WARN\x1b[0m"},
      {Level::Info, " INFO", "\x1b[32m INFO\x1b[0m"},
      {Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(line(kPlain, kStarting, c.level, "vantor", Span{}, "x"),
              "2025-03-01T09:15:02.123456Z " + c.plain + " vantor: x\n");
    EXPECT_EQ(line(kColored, kStarting, c.level, "vantor", Span{}, "x"),
              "\x1b[2m2025-03-01T09:15:02.123456Z\x1b[0m " + c.colored +
                  " \x1b[2mvantor\x1b[0m\x1b[2m:\x1b[0m x\n");
  }
}

TEST(LogLine, SpanTextValuesAreQuotedButMessagesAreWrittenAsTheyAre) {
  // The value a\b"c is expected as a\\b\"c in both layouts, while the message, with the same kinds
  // of characters and a line feed, must come through untouched.
  const Span span = Span::make("TCP", {{"listen", "[::1]:8080"}, {"connect", "a\\b\"c"}});
  const std::string message = "odd \\ \"text\"\nsecond line";
  EXPECT_EQ(line(kPlain, kStarting, Level::Warn, "vantor::proxy", span, message),
            "2025-03-01T09:15:02.123456Z  WARN TCP{listen=\"[::1]:8080\" "
            "connect=\"a\\\\b\\\"c\"}: vantor::proxy: odd \\ \"text\"\nsecond line\n");
  EXPECT_EQ(line(kFile, kStarting, Level::Warn, "vantor::proxy", span, message),
            "2025-03-01T09:15:02.123456Z  WARN TCP{listen: \"[::1]:8080\", "
            "connect: \"a\\\\b\\\"c\"}: vantor::proxy: message: odd \\ \"text\"\nsecond line\n");
}

TEST(QuotedText, EscapesControlAndInvisibleCharacters) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A hex escape in a C++ literal takes in every hex digit that follows, so a text with a "b"
  // after such an escape is split into two literals. The NUL case passes its length, since the
  // string would otherwise end before that byte. The last case is a sequence cut short after two
  // bytes, and each of them yields its own U+FFFD.
  const Case kCases[] = {
      {"0.0.0.0:8080", "\"0.0.0.0:8080\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},  // NEXT LINE, a C1 control
      {"a\xe2\x80\x8b"
       "b",
       "\"a\\u{200b}b\""},                // ZERO WIDTH SPACE
      {"\xe2\x80\xae", "\"\\u{202e}\""},  // RIGHT-TO-LEFT OVERRIDE
      {"h\xc3\xb6st:80", "\"h\xc3\xb6st:80\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(quoted_form(c.text), c.want) << c.text;
}

TEST(Timestamp, YearsAndFractions) {
  struct Case {
    TimePoint at;
    std::string want;
  };
  // One microsecond before 1 March 2025 must fall on 28 February, as 2025 is no leap year, while
  // 2024 has a 29th. The case just before 1970 has a negative count since the epoch and still
  // needs a positive fraction. Years above 9999 get a plus sign, and negative years keep at least
  // four digits.
  const Case kCases[] = {
      {sys_days{1970y / January / 1}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{2025y / March / 1} - 1us, "2025-02-28T23:59:59.999999Z"},
      {sys_days{2024y / February / 29} + 23h + 5min, "2024-02-29T23:05:00.000000Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 999999us,
       "1969-12-31T23:59:59.999999Z"},
      {sys_days{9999y / December / 31}, "9999-12-31T00:00:00.000000Z"},
      {sys_days{10000y / January / 1}, "+10000-01-01T00:00:00.000000Z"},
      {sys_days{0y / January / 1}, "0000-01-01T00:00:00.000000Z"},
      {sys_days{year{-1} / December / 31}, "-0001-12-31T00:00:00.000000Z"},
      {sys_days{year{-12345} / June / 15}, "-12345-06-15T00:00:00.000000Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(timestamp(c.at), c.want);
}

TEST(Timestamp, SubMicrosecondsAreCutNotRounded) {
  // The time is 23:59:59.999999999; rounding to microseconds would carry it into 2 March.
  const auto almost_midnight = sys_days{2025y / March / 1} + 24h - 1ns;
  EXPECT_EQ(timestamp(whole_micros(time_point_cast<system_clock::duration>(almost_midnight))),
            "2025-03-01T23:59:59.999999Z");
}

TEST(DayBoundary, IsTheNextUtcMidnight) {
  // Dividing a duration by one second gives a plain number, the form that next_midnight returns.
  const auto midnight = [](sys_days d) { return d.time_since_epoch() / 1s; };
  EXPECT_EQ(next_midnight(sys_days{2025y / March / 1} + 23h + 59min + 59s),
            midnight(sys_days{2025y / March / 2}));
  // Midnight itself yields the following midnight; otherwise a file opened at that instant would
  // switch again at once.
  EXPECT_EQ(next_midnight(sys_days{2025y / March / 2}), midnight(sys_days{2025y / March / 3}));
  // 01:00 on 31 December 1969 is -82800 seconds. Rounded down that is day -1, whose end is 0;
  // division toward zero would give day 0 and an end of 86400.
  EXPECT_EQ(next_midnight(sys_days{1969y / December / 31} + 1h), 0);
}

}  // namespace
}  // namespace vantor::logging

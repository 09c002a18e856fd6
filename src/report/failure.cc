/*
 * Lays out a failure as text and writes it to standard error. The settings are read once, in
 * `make_failure`, and travel with the value, so rendering depends on the Failure alone. `render`
 * picks the layout: the graphical one gives each part its own prefixes and leaves breaking and
 * indenting to `wrap`, while the narrated one only joins the texts.
 */
#include "report/failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "platform/console.h"
#include "platform/sgr.h"
#include "report/wrap.h"

namespace vantor::report {
namespace {

// Each glyph takes one column in both sets; the prefixes of a first line and its continuation
// lines align only while that holds.
struct Glyphs {
  std::string_view marker, bar, dash, arrow, cross, corner;
};

constexpr Glyphs kUnicode{"\u00D7", "\u2502", "\u2500", "\u25B6", "\u251C", "\u2570"};
constexpr Glyphs kAscii{"x", "|", "-", ">", "|", "`"};

// The colours are chosen by `colors_on` in report/settings.cc; platform/sgr.h names the rule
// beside the other two.
constexpr std::string_view kErrorStyle = platform::sgr::kRed;
constexpr std::string_view kHelpStyle = platform::sgr::kCyan;
using platform::sgr::kReset;

// `text` in `style` followed by the reset, or plain when colours are off.
std::string styled(const Settings& s, std::string_view style, std::string_view text) {
  if (!s.colors) return std::string(text);
  // The reset ends the colour at the prefix, so the text after it keeps the terminal's own colour.
  // `wrap` counts escape sequences as zero columns, so colours do not move the line breaks.
  return fmt::format("{}{}{}", style, text, kReset);
}

void add_wrapped(std::string& out, std::string_view text, int width, std::string_view first,
                 std::string_view rest) {
  out += wrap(text, std::max(width, 0), first, rest);
  out += '\n';
}

void add_cause(std::string& out, const Settings& s, const Glyphs& g, std::string_view cause,
               bool last) {
  std::string first = fmt::format("  {}{}{} ", last ? g.corner : g.cross, g.dash, g.arrow);
  // Nothing hangs below the last cause, so its continuation lines get a space where the others
  // carry the bar on.
  std::string rest = fmt::format("  {}   ", last ? std::string_view(" ") : g.bar);
  // Both prefixes take 6 columns: at a width of 80, `wrap` gets 78 and 72 are left for the cause.
  add_wrapped(out, cause, s.width - 2, styled(s, kErrorStyle, first), styled(s, kErrorStyle, rest));
}

std::string render_graphical(const Failure& f) {
  const Settings& s = f.settings;
  const Glyphs& g = s.unicode ? kUnicode : kAscii;
  std::string out;
  add_wrapped(out, f.message, s.width - 2, fmt::format("  {} ", styled(s, kErrorStyle, g.marker)),
              fmt::format("  {} ", styled(s, kErrorStyle, g.bar)));
  for (std::size_t i = 0; i < f.causes.size(); ++i) {
    add_cause(out, s, g, f.causes[i], i + 1 == f.causes.size());
  }
  // "  help: " and the blank prefix are both 8 columns wide, which leaves 68 of 80 for the text.
  if (f.help) add_wrapped(out, *f.help, s.width - 4, styled(s, kHelpStyle, "  help: "), "        ");
  return out;
}

// Width, glyphs and colours play no part here, and line feeds inside a text pass through without
// indentation.
std::string render_narrated(const Failure& f) {
  std::string out = fmt::format("{}\n    Diagnostic severity: error\n", f.message);
  for (const std::string& cause : f.causes) out += fmt::format("    Caused by: {}\n", cause);
  if (f.help) out += fmt::format("diagnostic help: {}\n", *f.help);
  return out;
}

}  // namespace

Failure make_failure(std::string message, std::vector<std::string> causes,
                     std::optional<std::string> help) {
  return Failure{std::move(message), std::move(causes), std::move(help), detect_settings()};
}

std::string render(const Failure& f) {
  return f.settings.narrated ? render_narrated(f) : render_graphical(f);
}

std::string output_text(const Failure& f) { return fmt::format("Error: {}\n", render(f)); }

void print(const Failure& f) { platform::write_stream(platform::Stream::Err, output_text(f)); }

}  // namespace vantor::report

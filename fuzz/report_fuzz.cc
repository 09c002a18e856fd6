// Failure reports and the text wrapper behind them. The first byte picks the settings, the next
// four the width; the rest, split at NUL bytes, is the message, the causes and the help text.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "report/display_width.h"
#include "report/failure.h"
#include "report/line_break.h"
#include "report/wrap.h"

namespace {

using vantor::fuzz::require;

// Prefixes as the report uses them, coloured or not, and one of wide characters.
constexpr std::array<std::string_view, 8> kPrefixes = {
    "",         "  \xC3\x97 ", "  \x1b[31m\xC3\x97\x1b[0m ", "  \xE2\x94\x82 ",
    "  help: ", "        ",    "\x1b[31m  `-> \x1b[0m",      "\xE4\xB8\x80\xE4\xB8\x80"};

void check_display_width(std::string_view text) {
  int width = vantor::report::display_width(text);
  require(width >= 0 && static_cast<std::size_t>(width) <= 2 * text.size(),
          "display width lies between 0 and two columns per byte");
}

void check_breaks(std::string_view piece) {
  std::size_t last = 0;
  for (std::size_t at : vantor::report::break_opportunities(piece)) {
    require(at > last && at < piece.size(), "break opportunities rise strictly inside the text");
    last = at;
  }
}

std::string without(std::string_view text, std::string_view drop) {
  std::string out;
  for (char c : text) {
    if (drop.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// Every output line starts with its prefix, and apart from the blanks dropped at breaks the
// lines hold the text's pieces in order: nothing is lost, doubled or reordered.
void check_wrap(std::string_view text, int width, std::string_view first, std::string_view rest) {
  std::string wrapped = vantor::report::wrap(text, width, first, rest);
  std::string content;
  std::size_t line = 0;
  for (std::string_view got : vantor::fuzz::split(wrapped, '\n')) {
    std::string_view prefix = line++ == 0 ? first : rest;
    require(got.starts_with(prefix), "a wrapped line starts with its prefix");
    content.append(got.substr(prefix.size()));
  }
  require(line > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
          "every piece gives at least one line");
  require(without(content, " ") == without(text, " \n"), "wrapping keeps the text");
}

struct Input {
  std::uint8_t flags = 0;
  std::int32_t width = 0;
  std::vector<std::string_view> parts;
};

Input read_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size < 5) return in;
  in.flags = data[0];
  std::uint32_t width;
  std::memcpy(&width, data + 1, sizeof width);
  in.width = static_cast<std::int32_t>(width);
  in.parts = vantor::fuzz::split(
      std::string_view(reinterpret_cast<const char*>(data + 5), size - 5), '\0');
  return in;
}

}  // namespace

int vantor_fuzz_report(const std::uint8_t* data, std::size_t size) {
  Input in = read_input(data, size);
  if (in.parts.empty()) return 0;
  for (std::string_view part : in.parts) {
    check_display_width(part);
    for (std::string_view piece : vantor::fuzz::split(part, '\n')) check_breaks(piece);
  }
  std::string_view message = in.parts.front();
  check_wrap(message, in.width, kPrefixes[in.flags & 7], kPrefixes[(in.flags >> 3) & 7]);

  vantor::report::Failure f;
  f.message = std::string(message);
  const bool has_help = (in.flags & 0x40) != 0 && in.parts.size() > 1;
  const std::size_t cause_end = in.parts.size() - (has_help ? 1 : 0);
  for (std::size_t i = 1; i < cause_end; ++i) f.causes.emplace_back(in.parts[i]);
  if (has_help) f.help = std::string(in.parts.back());
  // A console reports its width in 16 bits.
  f.settings = {(in.flags & 0x80) != 0, static_cast<std::int16_t>(in.width), (in.flags & 0x01) != 0,
                (in.flags & 0x02) != 0};
  std::string report = vantor::report::render(f);
  require(!report.empty() && report.back() == '\n', "a report ends with a line feed");
  return 0;
}

/*
 * Builds one log line in the caller's buffer, from the time and level over the span path and
 * target to the message. format_line first settles whether colours apply, then passes most pieces
 * through append_styled, which adds the escape codes or leaves them out. Span fields are rendered
 * by format_fields, whose values go through append_quoted and are escaped one code point at a
 * time. The message is copied unchanged, so a line feed inside it starts a new line in the output.
 */
#include "logging/format.h"

#include <iterator>

#include "logging/span.h"
#include "platform/sgr.h"
#include "platform/utf8.h"

namespace vantor::logging {
namespace {

using platform::sgr::kBold;
using platform::sgr::kDim;
using platform::sgr::kItalic;
using platform::sgr::kReset;

// Lies above U+10FFFF, so it cannot be mistaken for a decoded code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text); }

// Each styled piece carries its own start and reset so that no style leaks into the blanks
// and separators between pieces.
void append_styled(fmt::memory_buffer& out, bool colors, std::string_view start,
                   std::string_view text) {
  if (!colors) return append(out, text);
  append(out, start);
  append(out, text);
  append(out, kReset);
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return platform::sgr::kRed;
    case Level::Warn:
      return platform::sgr::kYellow;
    case Level::Info:
      return platform::sgr::kGreen;
    case Level::Debug:
      return platform::sgr::kBlue;
    case Level::Trace:
      return platform::sgr::kMagenta;
  }
  return "";
}

// Decodes the code point at `text[i]` and advances `i` past it. A byte that starts no
// well-formed sequence (overlong, surrogate, above U+10FFFF, truncated) yields kInvalid and
// advances by one byte, so that each such byte shows as one U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const platform::Utf8Char c = platform::decode_utf8(text.substr(i));
  if (!c.valid) {
    ++i;
    return kInvalid;
  }
  i += c.size;
  return c.code;
}

// Control characters, and format and separator characters that would be invisible or would
// reorder the text around them on a terminal.
bool is_hidden(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Soft hyphen, Arabic letter mark, Mongolian vowel separator and byte order mark, which stand
  // outside the ranges below.
  if (cp == 0x00AD || cp == 0x061C || cp == 0x180E || cp == 0xFEFF) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  return cp >= 0xFFF9 && cp <= 0xFFFB;
}

// An empty result means that the character has no short form; append_code_point relies on this.
std::string_view short_escape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\0':
      return "\\0";
    default:
      return {};
  }
}

void append_code_point(fmt::memory_buffer& out, std::string_view raw, char32_t cp) {
  if (cp == kInvalid) return append(out, "\xEF\xBF\xBD");
  if (auto esc = short_escape(cp); !esc.empty()) return append(out, esc);
  if (is_hidden(cp)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    return;
  }
  append(out, raw);
}

// Calls itself for the parent before writing its own name, so the outermost span comes first: a
// "handler" without fields inside "TCP" ends the path with "handler:". No blank separates the
// spans, and braces appear only around fields that exist.
void append_span_path(fmt::memory_buffer& out, const SpanRecord& span, LineStyle style) {
  if (const SpanRecord* parent = span.parent.record()) append_span_path(out, *parent, style);
  append_styled(out, style.colors, kBold, span.name);
  const std::string& fields = span.rendered_fields(style);
  if (!fields.empty()) {
    append_styled(out, style.colors, kBold, "{");
    append(out, fields);
    append_styled(out, style.colors, kBold, "}");
  }
  append_styled(out, style.colors, kDim, ":");
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "";
}

void append_quoted(fmt::memory_buffer& out, std::string_view text) {
  out.push_back('"');
  // The loop head has no step because next_code_point moves `i`. The bytes between `start` and the
  // new `i` are the character as it was given, and they are copied when no escape is needed.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    append_code_point(out, text.substr(start, i - start), cp);
  }
  out.push_back('"');
}

std::string format_fields(const std::vector<Field>& fields, LineStyle style) {
  fmt::memory_buffer out;
  const bool console = style.layout == Layout::Console;
  // Checked here as well as in format_line, since this function can be called directly with a file
  // style that has its colour flag set.
  const bool colors = console && style.colors;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) append(out, console ? " " : ", ");
    append_styled(out, colors, kItalic, fields[i].name);
    append_styled(out, colors, kDim, console ? "=" : ": ");
    append_quoted(out, fields[i].value);
  }
  return fmt::to_string(out);
}

void format_line(fmt::memory_buffer& out, LineStyle style, TimePoint now, const Event& event) {
  // The style is a by-value copy, so the caller's is unchanged. This must come before the first
  // piece, because the span path and its fields use the same style.
  if (style.layout == Layout::File) style.colors = false;
  // The timestamp is written straight into the buffer, so its codes are placed by hand around it
  // instead of through append_styled.
  if (style.colors) append(out, kDim);
  append_timestamp(out, now);
  if (style.colors) append(out, kReset);
  out.push_back(' ');
  append_styled(out, style.colors, level_color(event.level), level_text(event.level));
  out.push_back(' ');
  // The blank belongs to the path; written without a span it would leave two blanks before the
  // target.
  if (event.span != nullptr) {
    append_span_path(out, *event.span, style);
    out.push_back(' ');
  }
  append_styled(out, style.colors, kDim, event.target);
  append_styled(out, style.colors, kDim, ":");
  out.push_back(' ');
  if (style.layout == Layout::File) append(out, "message: ");
  append(out, event.message);
  out.push_back('\n');
}

}  // namespace vantor::logging

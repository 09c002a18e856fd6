/*
 * Holds a text as a list of pieces that carry a role instead of a look, and turns roles into looks
 * only when rendering. Both renderers walk the pieces in order and give the same characters; one
 * of them adds escape sequences around the styled pieces. The console writer uses the same role
 * table, so a look is changed in one place.
 */
#include "cli_text/styled.h"

#include "platform/sgr.h"

namespace vantor::cli_text {

Text& Text::add(Role role, std::string_view text) {
  // Copies the characters, so callers may pass a view of a temporary string. Returning the object
  // lets calls be chained.
  fragments_.push_back(Fragment{role, std::string(text)});
  return *this;
}

platform::TextStyle style_of(Role role) {
  using platform::TextColor;
  switch (role) {
    case Role::ErrorLabel:
      return {.bold = true, .color = TextColor::Red};
    case Role::Heading:
      return {.bold = true, .underline = true};
    case Role::Literal:
      return {.bold = true};
    case Role::Valid:
      return {.color = TextColor::Green};
    case Role::Invalid:
      return {.color = TextColor::Yellow};
    case Role::Plain:
    // These two roles stay apart in meaning but share the default look, which the renderer treats
    // as unstyled.
    case Role::Placeholder:
      break;
  }
  return {};
}

std::string render_plain(const Text& text) {
  std::string out;
  for (const Fragment& f : text.fragments()) out += f.text;
  return out;
}

namespace {

std::string_view color_sequence(platform::TextColor c) {
  switch (c) {
    case platform::TextColor::Red:
      return platform::sgr::kRed;
    case platform::TextColor::Green:
      return platform::sgr::kGreen;
    case platform::TextColor::Yellow:
      return platform::sgr::kYellow;
    case platform::TextColor::Default:
      break;
  }
  // The default colour adds nothing, so a bold heading gets attributes but no colour sequence.
  return "";
}

}  // namespace

std::string render_sgr(const Text& text) {
  std::string out;
  for (const Fragment& f : text.fragments()) {
    platform::TextStyle style = style_of(f.role);
    bool styled = style.bold || style.underline || style.color != platform::TextColor::Default;
    // Without this test an empty styled fragment would still leave a start sequence and a reset in
    // the output.
    if (!styled || f.text.empty()) {
      out += f.text;
      continue;
    }
    if (style.bold) out += platform::sgr::kBold;
    if (style.underline) out += platform::sgr::kUnderline;
    out += color_sequence(style.color);
    out += f.text;
    // Each styled fragment ends with its own reset, so the next one starts from the default look:
    // an error label gives ESC[1m ESC[31m, the text, then ESC[0m.
    out += platform::sgr::kReset;
  }
  return out;
}

}  // namespace vantor::cli_text

#include "cli_text/output.h"

#include <vector>

#include "platform/environment.h"

namespace vantor::cli_text {
namespace {

// A variable set to the empty string counts as unset for the rules that use this.
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

void write_with_attributes(platform::Stream s, const Text& text) {
  std::vector<platform::StyledText> parts;
  parts.reserve(text.fragments().size());
  for (const Fragment& f : text.fragments()) parts.push_back({style_of(f.role), f.text});
  platform::write_with_console_attributes(s, parts);
}

}  // namespace

ColorEnv read_color_env(platform::Stream s) {
  return ColorEnv{
      .no_color = platform::env_text("NO_COLOR"),
      .clicolor_force = platform::env_text("CLICOLOR_FORCE"),
      .clicolor = platform::env_text("CLICOLOR"),
      .term = platform::env_text("TERM"),
      .ci = platform::env_text("CI"),
      .terminal = platform::is_terminal(s),
  };
}

// One of three colour rules, each different on purpose; platform/sgr.h names them side by side.
bool use_color(const ColorEnv& env) {
  // The order is the rule: the first test that applies decides, so NO_COLOR beats CLICOLOR_FORCE,
  // which in turn beats CLICOLOR "0" and works on a pipe.
  if (non_empty(env.no_color)) return false;
  if (non_empty(env.clicolor_force)) return true;
  if (env.clicolor == "0") return false;
  if (!env.terminal) return false;
  // An unset TERM differs from "dumb" and so gives colour.
  if (env.term != "dumb") return true;
  // CLICOLOR "0" was handled above, so any CLICOLOR here asks for colour.
  return env.clicolor.has_value() || env.ci.has_value();
}

bool falls_back_to_attributes(const std::optional<std::string>& term) {
  return !term || *term == "dumb" || *term == "cygwin";
}

void write_text(platform::Stream s, const Text& text) {
  ColorEnv env = read_color_env(s);
  if (!use_color(env)) {
    platform::write_stream(s, render_plain(text));
    return;
  }
  // The order of the tests matters: enabling escapes is tried only on a console, and attributes
  // are used only if that fails. A refusing console with another TERM, such as "xterm", still gets
  // escape sequences.
  if (platform::is_console(s) && !platform::enable_console_escapes(s) &&
      falls_back_to_attributes(env.term)) {
    write_with_attributes(s, text);
    return;
  }
  platform::write_stream(s, render_sgr(text));
}

}  // namespace vantor::cli_text

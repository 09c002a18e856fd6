#include "report/settings.h"

#include <algorithm>
#include <string_view>

#include "platform/console.h"
#include "platform/environment.h"

namespace vantor::report {
namespace {

constexpr int kDefaultWidth = 80;

bool set_but_not_zero(const std::optional<std::string>& v) { return v && *v != "0"; }

bool equals(const std::optional<std::string>& v, std::string_view want) { return v && *v == want; }

// A terminal gets box-drawing glyphs only where they are known to be drawn well.
bool unicode_glyphs(const Surroundings& s) {
  if (!s.stderr_is_terminal) return true;
  const auto& env = s.env;
  auto term = env("TERM");
  return env("CI") || env("WT_SESSION") || equals(env("ConEmuTask"), "{cmd:Cmder}") ||
         equals(env("TERM_PROGRAM"), "vscode") || equals(term, "xterm-256color") ||
         equals(term, "alacritty");
}

// The level FORCE_COLOR asks for: empty or "true" is 1, "false" 0, otherwise an unsigned decimal
// number (a leading '+' allowed) capped at 3, and 1 when it is none. Only zero or not matters.
int forced_level(std::string_view v) {
  if (v.empty() || v == "true") return 1;
  if (v == "false") return 0;
  std::string_view digits = v.front() == '+' ? v.substr(1) : v;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 1;
  }
  bool nonzero = digits.find_first_not_of('0') != std::string_view::npos;
  return nonzero ? 3 : 0;
}

// One of three colour rules, each different on purpose; platform/sgr.h names them side by side.
bool colors_on(const Surroundings& s) {
  const auto& env = s.env;
  if (auto force = env("FORCE_COLOR")) {
    if (forced_level(*force) > 0) return true;
  } else if (set_but_not_zero(env("CLICOLOR_FORCE"))) {
    return true;
  }
  if (set_but_not_zero(env("NO_COLOR")) || equals(env("TERM"), "dumb")) return false;
  return s.stderr_is_terminal || set_but_not_zero(env("IGNORE_IS_TERMINAL"));
}

}  // namespace

Settings settings_from(const Surroundings& s) {
  Settings settings;
  settings.narrated = set_but_not_zero(s.env("NO_GRAPHICS"));
  settings.width = s.stdout_columns.value_or(kDefaultWidth);
  settings.unicode = unicode_glyphs(s);
  settings.colors = colors_on(s);
  return settings;
}

Settings detect_settings() {
  Surroundings s;
  s.env = [](const char* name) { return platform::env_text(name); };
  s.stderr_is_terminal = platform::is_terminal(platform::Stream::Err);
  s.stdout_columns = platform::console_width(platform::Stream::Out);
  return settings_from(s);
}

}  // namespace vantor::report

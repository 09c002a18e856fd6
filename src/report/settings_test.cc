/*
 * Checks how environment variables and console facts turn into report settings. Most tests are
 * tables run through `settings_for`, which feeds `settings_from` a made-up environment, so they do
 * not depend on the machine they run on. The last test instead changes the real process
 * environment and calls `detect_settings`, to cover how values are read; `ScopedEnv` puts the
 * variables back afterwards.
 */
#include "report/settings.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace vantor::report {
namespace {

using Env = std::map<std::string, std::string>;

Settings settings_for(const Env& env, bool terminal, std::optional<int> columns = {}) {
  Surroundings s;
  s.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An absent name must give nothing rather than an empty string, because several rules count a
    // variable that is set but empty as switched on.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.stderr_is_terminal = terminal;
  s.stdout_columns = columns;
  return settings_from(s);
}

// Names the case in a failure message, as the compared values alone would not tell which row
// failed. For example: terminal NO_COLOR="1".
std::string describe(const Env& env, bool terminal) {
  std::string out = terminal ? "terminal" : "not a terminal";
  for (const auto& [k, v] : env) out += " " + k + "=\"" + v + "\"";
  return out;
}

// Only the exact text "0" switches the variable off, so "false" and the empty string both ask for
// the narrated layout.
TEST(ReportSettings, LayoutIsNarratedWhenNoGraphicsIsSetToAnythingButZero) {
  struct Case {
    Env env;
    bool narrated;
  };
  const Case kCases[] = {{{}, false},
                         {{{"NO_GRAPHICS", "0"}}, false},
                         {{{"NO_GRAPHICS", ""}}, true},
                         {{{"NO_GRAPHICS", "1"}}, true},
                         {{{"NO_GRAPHICS", "false"}}, true}};
  for (const Case& c : kCases) {
    EXPECT_EQ(settings_for(c.env, true).narrated, c.narrated) << describe(c.env, true);
  }
}

TEST(ReportSettings, WidthIsTheConsoleWindowElseEighty) {
  EXPECT_EQ(settings_for({}, false).width, 80);
  EXPECT_EQ(settings_for({}, true, 132).width, 132);
  // The width describes standard output while the flag describes standard error, so a width counts
  // even when the flag is false.
  EXPECT_EQ(settings_for({}, false, 40).width, 40);
}

TEST(ReportSettings, GlyphsAreUnicodeOffTerminalsAndOnKnownTerminals) {
  struct Case {
    Env env;
    bool terminal;
    bool unicode;
  };
  // Off a terminal the answer is Unicode before any variable is read, hence TERM "dumb" changes
  // nothing there. On a terminal CI and WT_SESSION count by mere presence, even when empty, while
  // the other variables must match a known value exactly, so "xterm" is not enough.
  const Case kCases[] = {
      {{}, false, true},
      {{{"TERM", "dumb"}}, false, true},
      {{}, true, false},
      {{{"CI", ""}}, true, true},
      {{{"WT_SESSION", "3f1c"}}, true, true},
      {{{"ConEmuTask", "{cmd:Cmder}"}}, true, true},
      {{{"ConEmuTask", "{cmd}"}}, true, false},
      {{{"TERM_PROGRAM", "vscode"}}, true, true},
      {{{"TERM_PROGRAM", "other"}}, true, false},
      {{{"TERM", "xterm-256color"}}, true, true},
      {{{"TERM", "alacritty"}}, true, true},
      {{{"TERM", "xterm"}}, true, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(settings_for(c.env, c.terminal).unicode, c.unicode) << describe(c.env, c.terminal);
  }
}

// The rows follow the order of the decision: a FORCE_COLOR level above zero wins, CLICOLOR_FORCE
// is asked only when FORCE_COLOR is unset, then NO_COLOR and a dumb TERM switch colours off, and
// last come the terminal and IGNORE_IS_TERMINAL.
TEST(ReportSettings, ColoursFollowTheColourLevelOfStandardError) {
  struct Case {
    Env env;
    bool terminal;
    bool colors;
  };
  // Most rows that force colours are off a terminal, where the default is none, so the variable
  // must be what turns them on. The very long number is checked digit by digit and never
  // converted, so it cannot overflow; "-1" and "yes" are not unsigned numbers and count as level
  // 1.
  const Case kCases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"FORCE_COLOR", ""}}, false, true},
      {{{"FORCE_COLOR", "true"}}, false, true},
      {{{"FORCE_COLOR", "2"}}, false, true},
      {{{"FORCE_COLOR", "+1"}}, false, true},
      {{{"FORCE_COLOR", "99999999999999999999999"}}, false, true},
      {{{"FORCE_COLOR", "yes"}}, false, true},
      {{{"FORCE_COLOR", "-1"}}, false, true},
      {{{"FORCE_COLOR", "false"}}, false, false},
      {{{"FORCE_COLOR", "0"}}, false, false},
      {{{"FORCE_COLOR", "+00"}}, false, false},
      // A zero level falls through to the terminal rules, which give colours here.
      {{{"FORCE_COLOR", "0"}}, true, true},
      {{{"FORCE_COLOR", "false"}, {"NO_COLOR", "1"}}, true, false},
      // While FORCE_COLOR is set, CLICOLOR_FORCE is not looked at.
      {{{"FORCE_COLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false, false},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", ""}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}}, true, true},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", "0"}}, true, true},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "dumb"}, {"FORCE_COLOR", "1"}}, true, true},
      {{{"IGNORE_IS_TERMINAL", "1"}}, false, true},
      {{{"IGNORE_IS_TERMINAL", ""}}, false, true},
      {{{"IGNORE_IS_TERMINAL", "0"}}, false, false},
      {{{"IGNORE_IS_TERMINAL", "1"}, {"NO_COLOR", ""}}, false, false},
      {{{"IGNORE_IS_TERMINAL", "1"}, {"TERM", "dumb"}}, false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(settings_for(c.env, c.terminal).colors, c.colors) << describe(c.env, c.terminal);
  }
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // The old value is saved in the initialiser list, before the body overwrites it. Only the
  // pointer to the name is kept, so the name must outlive the object, as a string literal does.
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), saved_(platform::env_text(name)) {
    platform::set_env(name, value);
  }
  ~ScopedEnv() { platform::set_env(name_, saved_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ReportSettings, ValuesThatAreNotTextCountAsUnset) {
  {
    // The block ends this guard before the next one for the same variable is made, so each of them
    // saves the original value.
    ScopedEnv graphics("NO_GRAPHICS", "\xFF");
    // If the platform hands the byte back as text, the case cannot be set up. The skip leaves the
    // whole test, and the guard still restores the variable on the way out.
    if (platform::env_text("NO_GRAPHICS")) GTEST_SKIP() << "the environment here holds only text";
    EXPECT_FALSE(detect_settings().narrated);
  }
  {
    // An empty value is valid text, so unlike the one above it counts as set.
    ScopedEnv graphics("NO_GRAPHICS", "");
    EXPECT_TRUE(detect_settings().narrated);
  }
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  // This byte opens a two-byte UTF-8 sequence that never continues, so the value is not text.
  ScopedEnv force("FORCE_COLOR", "\xC3");
  ScopedEnv clicolor("CLICOLOR_FORCE", "1");
  EXPECT_TRUE(detect_settings().colors);  // FORCE_COLOR unset, so CLICOLOR_FORCE counts
}

}  // namespace
}  // namespace vantor::report

#include "cli_text/output.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace vantor::cli_text {
namespace {

TEST(UseColor, FirstMatchingRuleDecides) {
  struct Case {
    const char* name;
    ColorEnv env;
    bool want;
  };
  // Members left out of a row keep their defaults, unset and not a terminal, so a row names only
  // what matters to it. The rows with two or more settings pin the order of the rules: swapping
  // the NO_COLOR and CLICOLOR_FORCE tests would break the third one.
  const Case kCases[] = {
      {"terminal, nothing set", {.terminal = true}, true},
      {"not a terminal", {.terminal = false}, false},
      {"NO_COLOR wins over force",
       {.no_color = "1", .clicolor_force = "1", .terminal = true},
       false},
      {"empty NO_COLOR is ignored", {.no_color = "", .terminal = true}, true},
      {"CLICOLOR_FORCE on a pipe", {.clicolor_force = "1"}, true},
      {"empty CLICOLOR_FORCE is ignored", {.clicolor_force = ""}, false},
      {"CLICOLOR_FORCE beats CLICOLOR 0", {.clicolor_force = "1", .clicolor = "0"}, true},
      {"CLICOLOR 0 on a terminal", {.clicolor = "0", .terminal = true}, false},
      {"CLICOLOR 1 on a pipe", {.clicolor = "1"}, false},
      {"TERM xterm", {.term = "xterm-256color", .terminal = true}, true},
      {"TERM dumb", {.term = "dumb", .terminal = true}, false},
      {"TERM dumb with CLICOLOR", {.clicolor = "1", .term = "dumb", .terminal = true}, true},
      {"TERM dumb with empty CLICOLOR", {.clicolor = "", .term = "dumb", .terminal = true}, true},
      {"TERM dumb with CI", {.term = "dumb", .ci = "", .terminal = true}, true},
      {"CI on a pipe", {.ci = "true"}, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(use_color(c.env), c.want) << c.name;
}

TEST(UseColor, AttributeFallbackOnlyForUnsetDumbOrCygwinTerm) {
  EXPECT_TRUE(falls_back_to_attributes(std::nullopt));
  EXPECT_TRUE(falls_back_to_attributes("dumb"));
  EXPECT_TRUE(falls_back_to_attributes("cygwin"));
  EXPECT_FALSE(falls_back_to_attributes("xterm"));
  // An empty TERM is set, so it counts as neither unset nor one of the two names.
  EXPECT_FALSE(falls_back_to_attributes(""));
}

TEST(UseColor, ReadsTheEnvironment) {
  const char* kNames[] = {"NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "TERM", "CI"};
  // The environment belongs to the whole process, so the earlier values are kept and put back for
  // the tests that run later. An unset variable is saved as an empty optional and restored as
  // unset.
  std::optional<std::string> saved[5];
  for (int i = 0; i < 5; ++i) saved[i] = platform::env_text(kNames[i]);
  platform::set_env("NO_COLOR", std::nullopt);
  platform::set_env("CLICOLOR_FORCE", "1");
  platform::set_env("CLICOLOR", std::nullopt);
  platform::set_env("TERM", "dumb");
  platform::set_env("CI", "yes");
  ColorEnv env = read_color_env(platform::Stream::Err);
  // Restored before the first check, so a failing expectation cannot leave the changed values
  // behind. The terminal flag is not checked, as it depends on how the test is run.
  for (int i = 0; i < 5; ++i) platform::set_env(kNames[i], saved[i]);
  EXPECT_EQ(env.no_color, std::nullopt);
  EXPECT_EQ(env.clicolor_force, "1");
  EXPECT_EQ(env.clicolor, std::nullopt);
  EXPECT_EQ(env.term, "dumb");
  EXPECT_EQ(env.ci, "yes");
}

TEST(RenderSgr, AttributesThenColourThenResetPerStyledFragment) {
  Text t;
  t.add(Role::ErrorLabel, "error:").plain(" ").add(Role::Heading, "Usage:");
  // The placeholder has no look of its own, so " <X>" appears without sequences between two styled
  // neighbours.
  t.add(Role::Placeholder, " <X>").add(Role::Valid, "ok").add(Role::Invalid, "bad");
  // The empty fragment at the end has a coloured role but must add nothing, not even a reset.
  t.add(Role::Literal, "--help").add(Role::Invalid, "");
  EXPECT_EQ(render_sgr(t),
            "\x1b[1m\x1b[31merror:\x1b[0m \x1b[1m\x1b[4mUsage:\x1b[0m <X>\x1b[32mok\x1b[0m"
            "\x1b[33mbad\x1b[0m\x1b[1m--help\x1b[0m");
  EXPECT_EQ(render_plain(t), "error: Usage: <X>okbad--help");
}

}  // namespace
}  // namespace vantor::cli_text

/*
 * Checks the command-line parser by handing word lists to parse_words and comparing the Args or
 * the ParseExit that comes back. Most tests are tables of cases run through expect_args or
 * expect_exit, which print the offending words on failure. Expected messages are composed by small
 * helpers from shared fragments, so a change of wording in the parser's texts has to be repeated
 * here. Texts are compared in their plain rendering, except in the last two tests, which compare
 * the escape sequences.
 */
#include "main/args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vantor::main {
namespace {

using logging::Level;
using platform::ArgWord;
using platform::Stream;

// The byte sequence that program_name looks for in an invalid first word. For option values the
// parser goes by the word's valid flag, not by these bytes, so the cases set that flag to false
// themselves.
const std::string kRep = "\xEF\xBF\xBD";  // U+FFFD

// The words typed after the program name "vantor.exe", all valid text.
std::vector<ArgWord> line(std::initializer_list<std::string> typed) {
  // The parser starts reading at index 1; this first word only supplies the name in the usage
  // lines, which is why the expected texts below say "vantor.exe".
  std::vector<ArgWord> words{{"vantor.exe", true}};
  for (const std::string& w : typed) words.push_back({w, true});
  return words;
}

std::string describe(const std::vector<ArgWord>& words) {
  std::vector<std::string> quoted;
  // The quotes keep empty words and words with spaces recognisable in a failure message.
  for (const ArgWord& w : words) quoted.push_back(fmt::format("\"{}\"", w.text));
  return fmt::format("{}", fmt::join(quoted, " "));
}

// Keeps an option that was not given (nullopt) apart from one given an empty value (""), which the
// parser stores as it is for the path and the directory.
Args args(std::optional<std::string> config_path, Level level, std::optional<std::string> log_dir) {
  return Args{std::move(config_path), level, std::move(log_dir)};
}

void expect_args(const std::vector<ArgWord>& words, const Args& want) {
  ParseOutcome got = parse_words(words);
  const Args* a = std::get_if<Args>(&got);
  // A failed ASSERT leaves this function only, so the caller's loop goes on with the next case.
  // The streamed text is evaluated only on failure, when the variant does hold a ParseExit.
  ASSERT_NE(a, nullptr) << describe(words) << " gave\n"
                        << cli_text::render_plain(std::get<ParseExit>(got).text);
  EXPECT_EQ(a->config_path, want.config_path) << describe(words);
  EXPECT_EQ(a->log_level, want.log_level) << describe(words);
  EXPECT_EQ(a->log_dir, want.log_dir) << describe(words);
}

void expect_exit(const std::vector<ArgWord>& words, Stream stream, int code,
                 const std::string& text) {
  ParseOutcome got = parse_words(words);
  const ParseExit* e = std::get_if<ParseExit>(&got);
  ASSERT_NE(e, nullptr) << describe(words) << " parsed without output";
  EXPECT_EQ(e->stream, stream) << describe(words);
  EXPECT_EQ(e->exit_code, code) << describe(words);
  // The plain rendering leaves styles out, so a change of colour alone does not fail these cases.
  EXPECT_EQ(cli_text::render_plain(e->text), text) << describe(words);
}

void expect_error(const std::vector<ArgWord>& words, const std::string& text) {
  expect_exit(words, Stream::Err, 2, text);
}

// Descriptions start at column 35: the longest entry, "  -c, --config-path <CONFIG_PATH>", takes
// 33 characters and two spaces follow. A longer option name would move every row.
const std::string kHelp =
    "kelmora Coding BMW Proxy\n"
    "\n"
    "Usage: vantor.exe [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config-path <CONFIG_PATH>  Path to read the config from. If not set, will fall back "
    "to value of $VANTOR_CONFIG, and \"~/.config/vantor.toml\", in that order\n"
    "  -l, --log-level <LOG_LEVEL>      [default: info] [possible values: error, warn, info, "
    "debug, trace]\n"
    "  -d, --log-dir <LOG_DIR>          Directory to write the log files to. Logging to file will "
    "be disabled if this is not set\n"
    "  -h, --help                       Print help\n"
    "  -V, --version                    Print version\n";

// The name here is fixed and does not follow the first word, unlike the one in the usage lines.
const std::string kVersion = fmt::format("vantor {}\n", VANTOR_VERSION);
// The leading newline makes the blank line before the closing sentence, so the helpers end the
// line before it and add no blank line themselves.
const std::string kClosing = "\nFor more information, try '--help'.\n";
const std::string kValues = "  [possible values: error, warn, info, debug, trace]\n";

// `usage` is what follows the program name. An unknown long option lists the value options
// recorded so far, or "[OPTIONS]" when there are none; an unknown short option or a stray word
// gets "[OPTIONS]" even after a recorded option.
std::string unknown(const std::string& word, const std::string& usage) {
  return fmt::format("error: unexpected argument '{}' found\n\nUsage: vantor.exe {}\n{}", word,
                     usage, kClosing);
}

// An empty `tip` drops the whole block with its blank line, as for "INFO"; "Info" does get the tip
// "info". Level names are matched exactly, so both are errors.
std::string invalid_level(const std::string& value, const std::string& tip) {
  std::string tip_block =
      tip.empty() ? "" : fmt::format("\n  tip: a similar value exists: '{}'\n", tip);
  return fmt::format("error: invalid value '{}' for '--log-level <LOG_LEVEL>'\n{}{}{}", value,
                     kValues, tip_block, kClosing);
}

// `values` adds the list of possible values, which only the log level has. An empty level, as in
// "--log-level=", also counts as missing, while an empty path or directory is accepted.
std::string missing(const std::string& display, bool values) {
  return fmt::format("error: a value is required for '{}' but none was supplied\n{}{}", display,
                     values ? kValues : "", kClosing);
}

std::string repeated(const std::string& display) {
  return fmt::format(
      "error: the argument '{}' cannot be used multiple times\n\nUsage: vantor.exe [OPTIONS]\n{}",
      display, kClosing);
}

// `usage` starts with the flag itself and has kGroup after it once a value option is recorded. In
// "-ca --help=x" the attached value completes -c at once, so the group appears. In "-c a --help=x"
// the option is still pending when the flag fails, so it does not. "--version=" counts as having a
// value, an empty one.
std::string unexpected(const std::string& value, const std::string& flag,
                       const std::string& usage) {
  return fmt::format(
      "error: unexpected value '{}' for '{}' found; no more were expected\n\nUsage: vantor.exe "
      "{}\n{}",
      value, flag, usage, kClosing);
}

const std::string kLevelDisplay = "--log-level <LOG_LEVEL>";
const std::string kConfigDisplay = "--config-path <CONFIG_PATH>";
// Names all three value options whichever of them was recorded.
const std::string kGroup =
    "<--config-path <CONFIG_PATH>|--log-level <LOG_LEVEL>|--log-dir <LOG_DIR>>";

// Covers the ways to attach a value and the words that can serve as one. Only one "=" is removed
// after a short option, so "-c==x" gives "=x". A lone "-" is taken as a value because only longer
// words starting with a dash look like options. A final "--" completes a waiting option, and an
// empty word list gives the defaults.
TEST(ParseWords, FillsArgsFromValueOptions) {
  struct Case {
    std::vector<ArgWord> words;
    Args want;
  };
  const Case kCases[] = {
      {line({}), args(std::nullopt, Level::Info, std::nullopt)},
      {line({"--config-path="}), args("", Level::Info, std::nullopt)},
      {line({"-c="}), args("", Level::Info, std::nullopt)},
      {line({"-c", ""}), args("", Level::Info, std::nullopt)},
      {line({"-l", "debug"}), args(std::nullopt, Level::Debug, std::nullopt)},
      {line({"-ldebug"}), args(std::nullopt, Level::Debug, std::nullopt)},
      {line({"-l=debug"}), args(std::nullopt, Level::Debug, std::nullopt)},
      {line({"--log-level", "debug"}), args(std::nullopt, Level::Debug, std::nullopt)},
      {line({"--log-level=debug"}), args(std::nullopt, Level::Debug, std::nullopt)},
      {line({"-c", "-"}), args("-", Level::Info, std::nullopt)},
      {line({"--"}), args(std::nullopt, Level::Info, std::nullopt)},
      {line({"-c", "a b", "-l", "trace", "-d", "logs"}), args("a b", Level::Trace, "logs")},
      {line({"--log-dir=", "-l", "error", "--config-path", "x=y"}), args("x=y", Level::Error, "")},
      {line({"-l", "warn", "-c==x"}), args("=x", Level::Warn, std::nullopt)},
      {line({"-c", "x", "--"}), args("x", Level::Info, std::nullopt)},
      {{}, args(std::nullopt, Level::Info, std::nullopt)},
  };
  for (const Case& c : kCases) expect_args(c.words, c.want);
}

// The first flag reached decides, and nothing after it is read: "-hV" is help, "-Vh" is version,
// and "-h --foo" does not report the unknown option. Letters or "=x" behind a short flag are
// ignored, whereas "--help=x" is an error. An option waiting before the flag is completed first,
// so its own error would win.
TEST(ParseWords, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<ArgWord> words;
    std::string text;
  };
  const Case kCases[] = {
      {line({"-h"}), kHelp},
      {line({"--help"}), kHelp},
      {line({"-c", "x", "-h"}), kHelp},
      {line({"-hV"}), kHelp},
      {line({"-hc"}), kHelp},
      {line({"-h=x"}), kHelp},
      {line({"-Vh"}), kVersion},
      {line({"-V"}), kVersion},
      {line({"--version"}), kVersion},
      {line({"-h", "--foo"}), kHelp},
      {line({"-V", "-l", "x"}), kVersion},
  };
  for (const Case& c : kCases) expect_exit(c.words, Stream::Out, 0, c.text);
}

// Fixes which error wins when several apply. A word that is wrong in itself beats the error of the
// waiting option: "-c --foo" reports --foo, not the missing path. A valid option or flag lets the
// earlier error through: "-l bogus -h" reports the level and shows no help. After "--", even "-c"
// is an unknown argument. A bad short option is reported by its first character alone, so "-xyz"
// gives "-x", and a two-byte character stays whole.
TEST(ParseWords, UsageErrorsGoToStandardErrorWithCode2) {
  struct Case {
    std::vector<ArgWord> words;
    std::string text;
  };
  // The usage lines show what was recorded. An option is recorded before its value is checked, so
  // "-l bogus --foo" still lists --log-level. A repeat removes it again: "-l info -l debug --foo"
  // ends with "[OPTIONS]". A suggested option comes after the recorded ones, as in "-d x
  // --config", but is not listed twice when already recorded, as in "-c x -l info --config".
  const Case kCases[] = {
      {line({"--config", "somefile"}),
       "error: unexpected argument '--config' found\n\n  tip: a similar argument exists: "
       "'--config-path'\n\nUsage: vantor.exe --config-path <CONFIG_PATH>\n" +
           kClosing},
      {line({"--config=x"}),
       "error: unexpected argument '--config' found\n\n  tip: a similar argument exists: "
       "'--config-path'\n\nUsage: vantor.exe --config-path <CONFIG_PATH>\n" +
           kClosing},
      {line({"-l", "INFO"}), invalid_level("INFO", "")},
      {line({"-l", "Info"}), invalid_level("Info", "info")},
      {line({"-l", "warning"}), invalid_level("warning", "warn")},
      {line({"--log-level="}), missing(kLevelDisplay, true)},
      {line({"-l", ""}), missing(kLevelDisplay, true)},
      {line({"-l", "info", "-l", "debug"}), repeated(kLevelDisplay)},
      {line({"-c", "x", "-c", "x"}), repeated(kConfigDisplay)},
      {line({"-c"}), missing(kConfigDisplay, false)},
      {line({"-d"}), missing("--log-dir <LOG_DIR>", false)},
      {line({"-l"}), missing(kLevelDisplay, true)},
      {line({"-c", "-l", "info"}), missing(kConfigDisplay, false)},
      {line({"-c", "--"}), missing(kConfigDisplay, false)},
      {line({"-c", "-h"}), missing(kConfigDisplay, false)},
      {line({"-c", "--foo"}), unknown("--foo", "[OPTIONS]")},
      {line({"extra"}), unknown("extra", "[OPTIONS]")},
      {line({"-"}), unknown("-", "[OPTIONS]")},
      {line({""}), unknown("", "[OPTIONS]")},
      {line({"-x"}), unknown("-x", "[OPTIONS]")},
      {line({"-xyz"}), unknown("-x", "[OPTIONS]")},
      {line({"-\xC3\xA9"}), unknown("-\xC3\xA9", "[OPTIONS]")},
      {line({"--", "-c", "x"}), unknown("-c", "[OPTIONS]")},
      {line({"-c", "x", "extra"}), unknown("extra", "[OPTIONS]")},
      {line({"-l", "bogus", "--foo"}), unknown("--foo", kLevelDisplay)},
      {line({"-l", "bogus", "extra"}), unknown("extra", "[OPTIONS]")},
      {line({"-l", "bogus", "-x"}), unknown("-x", "[OPTIONS]")},
      {line({"-l", "bogus", "-h"}), invalid_level("bogus", "")},
      {line({"-l", "bogus", "-c", "x"}), invalid_level("bogus", "")},
      {line({"-l", "bogus"}), invalid_level("bogus", "")},
      {line({"--foo", "-h"}), unknown("--foo", "[OPTIONS]")},
      {line({"-l", "debug", "--foo"}), unknown("--foo", kLevelDisplay)},
      {line({"-l", "info", "-l", "debug", "--foo"}), unknown("--foo", "[OPTIONS]")},
      {line({"-d", "x", "--config"}),
       "error: unexpected argument '--config' found\n\n  tip: a similar argument exists: "
       "'--config-path'\n\nUsage: vantor.exe --log-dir <LOG_DIR> --config-path <CONFIG_PATH>\n" +
           kClosing},
      {line({"-c", "x", "-l", "info", "--config"}),
       "error: unexpected argument '--config' found\n\n  tip: a similar argument exists: "
       "'--config-path'\n\nUsage: vantor.exe --config-path <CONFIG_PATH> --log-level "
       "<LOG_LEVEL>\n" +
           kClosing},
      {line({"--verbose"}),
       "error: unexpected argument '--verbose' found\n\n  tip: a similar argument exists: "
       "'--version'\n\nUsage: vantor.exe --version\n" +
           kClosing},
      {line({"--help=x"}), unexpected("x", "--help", "--help")},
      {line({"--version="}), unexpected("", "--version", "--version")},
      {line({"-c", "a", "--help=x"}), unexpected("x", "--help", "--help")},
      {line({"-ca", "--help=x"}), unexpected("x", "--help", "--help " + kGroup)},
      {line({"-c", "a", "-l", "bogus", "--version=1"}),
       unexpected("1", "--version", "--version " + kGroup)},
  };
  for (const Case& c : kCases) expect_error(c.words, c.text);
}

// Text validity is checked after the missing and repeated checks but before the value is
// interpreted. A second -c with a bad value is therefore reported as repeated, and a bad level as
// invalid text rather than as an unknown level. Unknown words are reported as such whatever their
// valid flag says.
TEST(ParseWords, InvalidTextInValuesAndWords) {
  const std::string kInvalidText =
      "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: vantor.exe "
      "[OPTIONS]\n" +
      kClosing;
  // In a single literal the "b" would be read as one more hex digit of the escape before it.
  const std::string bad = "a" + kRep + "b";
  struct Case {
    std::vector<ArgWord> words;
    std::string text;
  };
  const Case kCases[] = {
      {{{"vantor.exe", true}, {"-c", true}, {bad, false}}, kInvalidText},
      {{{"vantor.exe", true}, {"--log-dir=" + bad, false}}, kInvalidText},
      {{{"vantor.exe", true}, {"-d" + bad, false}}, kInvalidText},
      {{{"vantor.exe", true}, {"-l", true}, {bad, false}}, kInvalidText},
      {{{"vantor.exe", true}, {"-c", true}, {"x", true}, {"-c", true}, {bad, false}},
       repeated(kConfigDisplay)},
      {{{"vantor.exe", true}, {bad, false}}, unknown(bad, "[OPTIONS]")},
      {{{"vantor.exe", true}, {"--" + bad + "=v", false}}, unknown("--" + bad, "[OPTIONS]")},
      {{{"vantor.exe", true}, {"-" + kRep, false}}, unknown("-" + kRep, "[OPTIONS]")},
  };
  for (const Case& c : kCases) expect_error(c.words, c.text);
}

// The stray word "x" forces an error whose usage line shows the name. An empty first word, or an
// invalid one with a replacement character in its last component, falls back to the command name.
TEST(ParseWords, ProgramNameComesFromTheFirstWord) {
  struct Case {
    std::vector<ArgWord> words;
    std::string usage;
  };
  const Case kCases[] = {
      {{{"vantor.exe", true}, {"x", true}}, "Usage: vantor.exe [OPTIONS]"},
      {{{"vantor", true}, {"x", true}}, "Usage: vantor [OPTIONS]"},
      {{{"", true}, {"x", true}}, "Usage: vantor [OPTIONS]"},
      {{{"v" + kRep, false}, {"x", true}}, "Usage: vantor [OPTIONS]"},
  };
  for (const Case& c : kCases) {
    ParseOutcome got = parse_words(c.words);
    // Fails the whole test rather than one case, since it stands in the test body: the remaining
    // cases and the version check would not run.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
    // The newlines on both sides make this match a whole line, so extra text after "[OPTIONS]"
    // would fail.
    EXPECT_NE(cli_text::render_plain(std::get<ParseExit>(got).text).find("\n" + c.usage + "\n"),
              std::string::npos)
        << describe(c.words);
  }
  // The version line keeps the command name.
  expect_exit({{"other.exe", true}, {"-V", true}}, Stream::Out, 0, kVersion);
}

// Headings are bold and underlined, the rejected text yellow, suggestions green and literal names
// bold. Each styled piece ends with a reset, so no style runs into the text after it.
TEST(ParseWords, ColouredErrorTextCarriesEachRolesSequences) {
  ParseOutcome got = parse_words(line({"--config", "somefile"}));
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
  EXPECT_EQ(cli_text::render_sgr(std::get<ParseExit>(got).text),
            "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m--config\x1b[0m' found\n"
            "\n"
            "  \x1b[32mtip:\x1b[0m a similar argument exists: '\x1b[32m--config-path\x1b[0m'\n"
            "\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mvantor.exe\x1b[0m \x1b[1m--config-path\x1b[0m "
            "<CONFIG_PATH>\n"
            "\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");

  // In this message the placeholder is bold together with the option name, while in the usage line
  // above it is plain.
  got = parse_words(line({"-l", "Info"}));
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
  EXPECT_EQ(cli_text::render_sgr(std::get<ParseExit>(got).text),
            "\x1b[1m\x1b[31merror:\x1b[0m invalid value '\x1b[33mInfo\x1b[0m' for "
            "'\x1b[1m--log-level <LOG_LEVEL>\x1b[0m'\n"
            "  [possible values: \x1b[32merror\x1b[0m, \x1b[32mwarn\x1b[0m, \x1b[32minfo\x1b[0m, "
            "\x1b[32mdebug\x1b[0m, \x1b[32mtrace\x1b[0m]\n"
            "\n"
            "  \x1b[32mtip:\x1b[0m a similar value exists: '\x1b[32minfo\x1b[0m'\n"
            "\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
}

// Only the beginning and the end are compared here; the rows between them are covered by the plain
// comparison with kHelp.
TEST(ParseWords, ColouredHelpStylesHeadingsNamesAndPlaceholders) {
  ParseOutcome got = parse_words(line({"-h"}));
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
  std::string text = cli_text::render_sgr(std::get<ParseExit>(got).text);
  EXPECT_TRUE(
      text.starts_with("kelmora Coding BMW Proxy\n\n\x1b[1m\x1b[4mUsage:\x1b[0m "
                       "\x1b[1mvantor.exe\x1b[0m [OPTIONS]\n\n"
                       "\x1b[1m\x1b[4mOptions:\x1b[0m\n"
                       "  \x1b[1m-c\x1b[0m, \x1b[1m--config-path\x1b[0m <CONFIG_PATH>  "
                       "Path to read"))
      << text;
  // The 20 spaces are the same as in the plain text, so escape sequences must not count towards
  // the column width.
  EXPECT_TRUE(
      text.ends_with("  \x1b[1m-V\x1b[0m, \x1b[1m--version\x1b[0m"
                     "                    Print version\n"))
      << text;
}

}  // namespace
}  // namespace vantor::main

/*
 * Checks the escaper on small inputs, then checks the finished page as a string: its header, one
 * entry with help text per option, and the start of each line. The option checks walk the same
 * table the page is built from, so a new option is covered without a change here.
 */
#include "cli_text/man_page.h"

#include <gtest/gtest.h>

#include <string>

#include "cli_text/help.h"
#include "cli_text/options.h"

namespace vantor::cli_text {
namespace {

TEST(RoffEscape, ProtectsWhatRoffWouldRead) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"plain text", "plain text"},
      {"--log-dir", "\\-\\-log\\-dir"},
      {"C:\\x", "C:\\ex"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'quote first", "\\&'quote first"},
      {"a\n.b", "a\n\\&.b"},
      {"mid.dot and it's", "mid.dot and it's"},
  };
  for (const Case& c : kCases) EXPECT_EQ(roff_escape(c.in), c.want) << c.in;
}

TEST(ManPage, ListsEveryOptionWithItsHelpText) {
  std::string page = man_page();
  for (Option o : kOptions) {
    std::string entry = "\\fB\\-\\-" + roff_escape(long_name(o)) + "\\fR";
    // The bold markup is part of the search text, so the match is an option tag and not a mention
    // in prose set with `.B`.
    auto at = page.find(entry);
    ASSERT_NE(at, std::string::npos) << long_name(o);
    // Searching from the tag onward requires the help text to come after its option name.
    EXPECT_NE(page.find(roff_escape(option_help(o)), at), std::string::npos) << long_name(o);
  }
}

TEST(ManPage, HeaderNamesTheVersionAndEveryLineIsSafe) {
  std::string page = man_page();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(page.rfind(".TH VANTOR 1 \"\" \"vantor " VANTOR_VERSION "\" \"User Commands\"\n", 0),
            0u);
  // A line may start with a request or plain text, never with the other control character.
  std::size_t start = 0;
  while (start < page.size()) {
    std::size_t end = page.find('\n', start);
    // Must stop the test on failure: npos + 1 wraps to 0, and the loop would start over without
    // end.
    ASSERT_NE(end, std::string::npos) << "the page ends with a line break";
    EXPECT_NE(page[start], '\'') << page.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
}  // namespace vantor::cli_text

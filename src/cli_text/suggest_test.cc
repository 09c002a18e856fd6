/*
 * Checks the similarity score against values worked out by hand, then the choice of a suggestion
 * on the real option and level names. Further cases use made-up candidates to pin the edges: a
 * score exactly on the threshold, a tie, and a text over the length limit.
 */
#include "cli_text/suggest.h"

#include <gtest/gtest.h>

#include <array>

#include "cli_text/options.h"

namespace vantor::cli_text {
namespace {

TEST(Jaro, MatchesKnownSimilarities) {
  struct Case {
    std::string_view a, b;
    double want;
  };
  // "verbose" and "version" share v, e, r, o and s within a window of 2, with o and s swapped,
  // which is one transposition: (5/7 + 5/7 + 4/5) / 3 = 0.743. "INFO" scores 0 because case
  // counts.
  const Case kCases[] = {
      {"config", "config-path", 0.848},
      {"log", "log-dir", 0.810},
      {"log", "log-level", 0.778},
      {"verbose", "version", 0.743},
      {"Info", "info", 0.833},
      {"INFO", "info", 0.0},
      {"", "info", 0.0},
      {"info", "", 0.0},
      {"same", "same", 1.0},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1.0},  // multi-byte characters count once
  };
  // The expected values are rounded to three decimals, hence the tolerance of half a unit in the
  // last place.
  for (const Case& c : kCases) EXPECT_NEAR(jaro(c.a, c.b), c.want, 0.0005) << c.a << " / " << c.b;
}

TEST(Jaro, CountsHalfTheTranspositions) {
  // "martha"/"marhta": six matches, two out of place, so one transposition.
  EXPECT_NEAR(jaro("martha", "marhta"), (1.0 + 1.0 + 5.0 / 6.0) / 3.0, 1e-12);
}

TEST(Suggest, PicksTheMostSimilarNameAboveThreshold) {
  struct Case {
    std::string_view typed;
    std::optional<std::string_view> want;
  };
  // "log" scores 0.810 with "log-dir" and 0.778 with "log-level"; both pass the threshold and the
  // higher one wins, though it is not the shorter input's only match.
  const Case kOptionCases[] = {{"config", "config-path"},
                               {"log", "log-dir"},
                               {"verbose", "version"},
                               {"foo", std::nullopt},
                               {"", std::nullopt}};
  for (const Case& c : kOptionCases) EXPECT_EQ(suggest(c.typed, kLongNames), c.want) << c.typed;
  // "Info" differs from "info" in one letter and scores 0.833, while "INFO" shares none and gets
  // no suggestion. "warning" reaches (4/7 + 4/4 + 1) / 3 = 0.857 with "warn".
  const Case kLevelCases[] = {{"Info", "info"},
                              {"INFO", std::nullopt},
                              {"warning", "warn"},
                              {"bogus", std::nullopt},
                              {"debugg", "debug"}};
  for (const Case& c : kLevelCases) EXPECT_EQ(suggest(c.typed, kLevelNames), c.want) << c.typed;
}

TEST(Suggest, ExactlySevenTenthsIsNotEnough) {
  // Three of five against three of six, in order: (3/5 + 3/6 + 1) / 3 = 0.7 exactly.
  const std::array<std::string_view, 1> kCandidates = {"abczzz"};
  // The score is kept as 189/270 and compared with 7/10 by cross-multiplication, 1890 against
  // 1890, so rounding cannot push it over the limit.
  EXPECT_FALSE(suggest("abcxy", kCandidates).has_value());
  const std::array<std::string_view, 1> kCloser = {"abczz"};
  // With one z fewer the score is (3/5 + 3/5 + 1) / 3 = 0.733, just enough.
  EXPECT_EQ(suggest("abcxy", kCloser), "abczz");
}

TEST(Suggest, LaterCandidateWinsATie) {
  const std::array<std::string_view, 3> kCandidates = {"abx", "aby", "zzz"};
  // "abx" and "aby" both score (2/2 + 2/3 + 1) / 3 = 0.889, and "zzz" scores 0, so being last does
  // not help it.
  EXPECT_EQ(suggest("ab", kCandidates), "aby");
}

TEST(Suggest, IgnoresVeryLongText) {
  // 5000 characters exceed the limit of 1024, so suggest returns before it scores a candidate.
  std::string typed(5000, 'a');
  const std::array<std::string_view, 1> kCandidates = {"aaaa"};
  EXPECT_FALSE(suggest(typed, kCandidates).has_value());
}

}  // namespace
}  // namespace vantor::cli_text

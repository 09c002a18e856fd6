#include "config/duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::config {
namespace {

TEST(ParseDuration, ReadsWholeNumbersWithAUnit) {
  using std::chrono::milliseconds;
  struct Case {
    std::string_view text;
    std::int64_t ms;
  };
  const Case kCases[] = {
      {"500ms", 500},
      {"3s", 3'000},
      {"2m", 120'000},
      {"1h", 3'600'000},
      {"0s", 0},
      {"007ms", 7},
      {"90s", 90'000},
      {"48h", 172'800'000},
      {"9223372036854ms", 9'223'372'036'854},
  };
  for (const Case& c : kCases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, milliseconds(c.ms)) << c.text;
  }
}

TEST(ParseDuration, RefusesOtherFormsAndTooLongDurations) {
  struct Case {
    std::string_view text;
    DurationError error;
  };
  const Case kCases[] = {
      {"5", DurationError::form},
      {"", DurationError::form},
      {"ms", DurationError::form},
      {"3 s", DurationError::form},
      {" 3s", DurationError::form},
      {"3s ", DurationError::form},
      {"-3s", DurationError::form},
      {"+3s", DurationError::form},
      {"1.5s", DurationError::form},
      {"3S", DurationError::form},
      {"3sec", DurationError::form},
      {"3d", DurationError::form},
      {"1m30s", DurationError::form},
      {"3us", DurationError::form},
      {"9223372036855ms", DurationError::too_long},
      {"99999999999999999999999h", DurationError::too_long},
      {"2562048h", DurationError::too_long},
  };
  for (const Case& c : kCases) {
    auto d = parse_duration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vantor::config

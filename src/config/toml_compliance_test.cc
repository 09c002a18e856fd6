// Runs the TOML 1.0 compliance corpus: every valid case must decode to its expected tagged
// JSON, every invalid case must be rejected.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/tagged_json_testing.h"
#include "config/toml.h"
#include "platform/files.h"

namespace vantor::config {
namespace {

namespace fs = std::filesystem;

// The corpus' .toml files under `group`, sorted so that failures list in a stable order.
std::vector<fs::path> cases(std::string_view group) {
  std::vector<fs::path> out;
  fs::path root = fs::path(VANTOR_TOML_TEST_DIR) / group;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".toml") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const fs::path& path) {
  auto text = platform::read_file(path.string());
  return text ? *text : std::string();
}

std::string name_of(const fs::path& path) {
  return fs::relative(path, VANTOR_TOML_TEST_DIR).replace_extension().generic_string();
}

// Empty when `path` decodes to the JSON next to it, else why not.
std::string valid_case_problem(const fs::path& path) {
  auto doc = toml::parse(read(path));
  if (!doc) return doc.error().display();
  auto got = testing::parse_json(testing::to_tagged_json(*doc));
  auto want = testing::parse_json(read(fs::path(path).replace_extension(".json")));
  if (!got || !want) return "unreadable JSON";
  return testing::tagged_difference(*got, *want);
}

TEST(TomlCompliance, DecodesEveryValidCase) {
  auto paths = cases("valid");
  ASSERT_FALSE(paths.empty()) << "no corpus at " << VANTOR_TOML_TEST_DIR;
  std::vector<std::string> failures;
  for (const fs::path& path : paths) {
    if (auto problem = valid_case_problem(path); !problem.empty()) {
      failures.push_back(fmt::format("{}: {}", name_of(path), problem));
    }
  }
  fmt::print("valid cases decoded: {}/{}\n", paths.size() - failures.size(), paths.size());
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(TomlCompliance, RejectsEveryInvalidCase) {
  auto paths = cases("invalid");
  ASSERT_FALSE(paths.empty()) << "no corpus at " << VANTOR_TOML_TEST_DIR;
  std::vector<std::string> accepted;
  for (const fs::path& path : paths) {
    if (toml::parse(read(path))) accepted.push_back(name_of(path));
  }
  fmt::print("invalid cases rejected: {}/{}\n", paths.size() - accepted.size(), paths.size());
  EXPECT_EQ(accepted, std::vector<std::string>{});
}

}  // namespace
}  // namespace vantor::config

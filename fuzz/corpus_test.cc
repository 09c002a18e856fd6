// Runs the seed corpus of every fuzz target, findings included, through every entry point, so
// that the normal test run repeats what the fuzzers found.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/files.h"

namespace {

struct Target {
  const char* name;  // its folder under fuzz/corpus
  int (*entry)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {{"cli", vantor_fuzz_cli},
                           {"report", vantor_fuzz_report},
                           {"toml", vantor_fuzz_toml},
                           {"address", vantor_fuzz_address},
                           {"utf8", vantor_fuzz_utf8},
                           {"http", vantor_fuzz_http},
                           {"proxy_header", vantor_fuzz_proxy_header}};

std::filesystem::path corpus_dir(const Target& t) {
  return std::filesystem::path(VANTOR_SOURCE_DIR) / "fuzz" / "corpus" / t.name;
}

std::vector<std::string> seed_files(const Target& t) {
  std::vector<std::string> files;
  std::error_code err;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(t), err)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

TEST(FuzzCorpus, EveryTargetHasSeeds) {
  for (const Target& t : kTargets) {
    EXPECT_FALSE(seed_files(t).empty()) << corpus_dir(t).string();
  }
}

// A failing property ends the test binary with the property's text on standard error.
TEST(FuzzCorpus, EverySeedPassesEveryEntryPoint) {
  for (const Target& seeds : kTargets) {
    for (const std::string& file : seed_files(seeds)) {
      auto bytes = vantor::platform::read_file(file);
      ASSERT_TRUE(bytes.has_value()) << file;
      for (const Target& t : kTargets) {
        SCOPED_TRACE(fmt::format("{} through {}", file, t.name));
        EXPECT_EQ(t.entry(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), 0);
      }
    }
  }
}

}  // namespace

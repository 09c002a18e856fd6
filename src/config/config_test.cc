#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "logging/log.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/temp_dir_testing.h"

namespace vantor::config {
namespace {

namespace fs = std::filesystem;

// A fresh temporary directory as HOME, with VANTOR_CONFIG unset; both restored afterwards.
class LoadTest : public ::testing::Test {
 protected:
  // Both values are saved before either is replaced. An absent value is saved as nullopt, which
  // set_env takes as a request to unset, so TearDown brings absence back too.
  void SetUp() override {
    saved_home_ = platform::env_text("HOME");
    saved_config_ = platform::env_text("VANTOR_CONFIG");
    platform::set_env("HOME", dir_);
    platform::set_env("VANTOR_CONFIG", std::nullopt);
  }
  void TearDown() override {
    platform::set_env("HOME", saved_home_);
    platform::set_env("VANTOR_CONFIG", saved_config_);
  }

  // Writes `bytes` to `name` in the directory and returns its path.
  std::string write(const std::string& name, std::string_view bytes) {
    std::string path = dir_ + "/" + name;
    // Needed for names with a folder in them, such as ".config/vantor.toml", whose parent does not
    // exist in a fresh directory.
    fs::create_directories(fs::path(path).parent_path());
    auto file = platform::AppendFile::open(path);
    EXPECT_TRUE(file.has_value());
    // EXPECT lets the helper go on after a failed open, so the file is tested again before it is
    // used.
    if (file) {
      EXPECT_TRUE(file->write_all(bytes).has_value());
    }
    return path;
  }

  // Where the default file is looked for: under HOME on POSIX, where HOME now is this
  // directory; elsewhere under the real profile folder, which the tests must not write to.
  static std::string default_path() { return *platform::profile_path(".config/vantor.toml"); }
  // Tests that write the default file must ask this first; where it is false they leave that part
  // out.
  bool default_path_is_ours() const { return default_path() == dir_ + "/.config/vantor.toml"; }

  // Declared before dir_, which is initialised from it: members are built in declaration order,
  // and the reverse order would read tmp_ before it exists.
  platform::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::optional<std::string> saved_home_, saved_config_;
};

// The texts of the captured events in order. Level and target are checked on the way, so a
// comparison of the result covers all three.
std::vector<std::string> messages(const logging::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.level, logging::Level::Debug);
    EXPECT_EQ(e.target, "vantor::config");
    out.push_back(e.message);
  }
  return out;
}

using Messages = std::vector<std::string>;
// The smallest file that loads with one entry. Its count of 1 tells it from "proxy = []", which
// loads with 0, so a test can see which of two files was read.
constexpr std::string_view kEntry = "[[proxy]]\nlisten = 'a:1'\nconnect = 'b:2'\n";

TEST_F(LoadTest, GivenPathIsReadAfterTheDefaultPathIsLogged) {
  std::string path = write("given.toml", kEntry);
  // The capture must exist before load runs, since the path is looked up and logged inside it.
  logging::ScopedCapture capture;
  auto config = load(path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->proxy->at(0).listen, "a:1");
  EXPECT_EQ(messages(capture),
            (Messages{"VANTOR_CONFIG is not set", "Using default config path: " + default_path()}));
}

TEST_F(LoadTest, GivenPathWinsOverTheEnvironment) {
  std::string path = write("given.toml", kEntry);
  std::string other = write("other.toml", "proxy = []\n");
  platform::set_env("VANTOR_CONFIG", other);
  logging::ScopedCapture capture;
  auto config = load(path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->proxy->size(), 1u);
  // The environment is still looked up and logged though its file is not read. There is one
  // message, not two, because get_config_path returns before it reaches the profile folder.
  EXPECT_EQ(messages(capture), (Messages{"VANTOR_CONFIG is set: " + other}));
}

TEST_F(LoadTest, WithoutGivenPathUsesTheEnvironmentThenTheProfileFolder) {
  // VANTOR_CONFIG is still unset here, so the profile folder decides. It has to be tried before
  // the variable is set below, as a set variable hides it.
  if (default_path_is_ours()) {
    write(".config/vantor.toml", kEntry);
    auto from_default = load(std::nullopt);
    ASSERT_TRUE(from_default.has_value());
    EXPECT_EQ(from_default->proxy->size(), 1u);
  }
  platform::set_env("VANTOR_CONFIG", write("env.toml", "proxy = []\n"));
  auto from_env = load(std::nullopt);
  ASSERT_TRUE(from_env.has_value());
  EXPECT_TRUE(from_env->proxy->empty());
}

TEST_F(LoadTest, EnvironmentValueThatIsNotUnicodeCountsAsUnset) {
  // The byte 0xFF occurs nowhere in valid UTF-8. Where env_text can still return the value, the
  // case cannot be produced and the test is skipped.
  platform::set_env("VANTOR_CONFIG", "\xFF.toml");
  if (platform::env_text("VANTOR_CONFIG")) {
    GTEST_SKIP() << "this platform keeps environment values as Unicode text";
  }
  logging::ScopedCapture capture;
  EXPECT_EQ(get_config_path(), default_path());
  EXPECT_EQ(messages(capture),
            (Messages{"VANTOR_CONFIG is not set", "Using default config path: " + default_path()}));
}

TEST_F(LoadTest, EmptyFilesAndCommentsLoadWithoutProxy) {
  // The third text is a UTF-8 byte order mark and nothing else; it must be accepted and count as
  // an empty document.
  for (std::string_view text : {"", "# only a comment\n", "\xEF\xBB\xBF"}) {
    auto config = load(write("c.toml", text));
    // Removed so that the next round starts with a new file: write opens through AppendFile, and a
    // byte order mark has to be the first thing in the file.
    fs::remove(dir_ + "/c.toml");
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_FALSE(config->proxy.has_value());
  }
}

// The report's texts for `load(path)`: message, causes, help.
std::tuple<std::string, std::vector<std::string>, std::optional<std::string>> report_of(
    std::optional<std::string> path) {
  auto config = load(std::move(path));
  // A load that succeeds gives the message "loaded", so a test that expects a failure shows a
  // plain mismatch instead of reading an absent error.
  if (config) return {"loaded", {}, std::nullopt};
  report::Failure f = to_failure(config.error());
  return {f.message, f.causes, f.help};
}

constexpr std::string_view kIoHelp =
    "You can set specific config file to use with `--config-path <CONFIG_PATH>`, or by setting "
    "the `VANTOR_CONFIG` environment variable";

TEST_F(LoadTest, ReadFailuresAreIoWithTheSystemErrorAndHelp) {
  using Report = std::tuple<std::string, std::vector<std::string>, std::optional<std::string>>;
  // Code 2 means "file not found" on POSIX and Windows alike. Taking its text from the platform
  // keeps the expectation free of one system's wording.
  const std::string not_found = platform::error_text(platform::OsError{2});
  std::string missing = dir_ + "/missing.toml";
  EXPECT_EQ(report_of(missing),
            (Report{"Can not open file \"" + missing + "\"", {not_found}, std::string(kIoHelp)}));
  auto directory = report_of(dir_);
  EXPECT_EQ(std::get<0>(directory), "Can not open file \"" + dir_ + "\"");
  // The cause of trying to read a directory differs between systems, so its presence is checked
  // and not its text.
  EXPECT_EQ(std::get<1>(directory).size(), 1u);
  EXPECT_EQ(std::get<2>(directory), std::string(kIoHelp));
  // 0xC3 opens a two-byte sequence, but 0x28 is "(" and no continuation byte, so the file is not
  // UTF-8.
  std::string binary = write("bad.toml", "a = \"\xC3\x28\"\n");
  EXPECT_EQ(report_of(binary), (Report{"Can not open file \"" + binary + "\"",
                                       {"stream did not contain valid UTF-8"},
                                       std::string(kIoHelp)}));
  // An empty path, given or from the environment, is tried as it stands.
  for (bool from_env : {false, true}) {
    if (from_env) platform::set_env("VANTOR_CONFIG", "");
    // The first round passes the empty path itself while the variable is unset; the second passes
    // none, so the empty value of the variable is used.
    auto empty = report_of(from_env ? std::nullopt : std::optional<std::string>(""));
    EXPECT_EQ(std::get<0>(empty), "Can not open file \"\"");
    EXPECT_EQ(std::get<1>(empty).size(), 1u);
    EXPECT_EQ(std::get<2>(empty), std::string(kIoHelp));
  }
}

TEST_F(LoadTest, TomlAndSchemaFailuresAreParseWithTheFramedText) {
  std::string path = write("p.toml", "[[proxy]]\r\nlisten = 8080\r\n");
  auto config = load(path);
  ASSERT_FALSE(config.has_value());
  const auto* parse = std::get_if<Parse>(&config.error());
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->path, path);
  // The error starts in read_string with an empty path; `listen` is put in front on the way out,
  // then `proxy` before it.
  EXPECT_EQ(parse->source.key_path, (std::vector<std::string>{"proxy", "listen"}));
  report::Failure f = to_failure(config.error());
  EXPECT_EQ(f.message, "Parsing config file \"" + path + "\" failed");
  // "listen = " takes nine columns, so the value starts at column 10 and its four digits get four
  // carets. The carriage return of the CRLF ending stays in the quoted line.
  EXPECT_EQ(f.causes, (std::vector<std::string>{
                          "TOML parse error at line 2, column 10\n  |\n2 | listen = 8080\r\n"
                          "  |          ^^^^\ninvalid type: integer `8080`, expected a string\n"}));
  EXPECT_EQ(f.help, std::nullopt);

  auto duplicate = report_of(write("d.toml", "a = 1\na = 2\n"));
  EXPECT_EQ(std::get<1>(duplicate),
            (std::vector<std::string>{"TOML parse error at line 2, column 1\n  |\n2 | a = 2\n"
                                      "  | ^\nduplicate key `a` in document root\n"}));
}

// There is no size limit: a 50 MB file loads, and an error at its end names its own line.
TEST_F(LoadTest, FiftyMegabyteFilesLoadOrNameTheLineOfTheirError) {
  std::string filler;
  // One line is "#", 998 letters and a newline, 1000 bytes in all; 50,000 of them make 50 MB.
  for (int i = 0; i < 50'000; ++i) filler += "#" + std::string(998, 'x') + "\n";
  auto config = load(write("big.toml", filler + std::string(kEntry)));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->proxy->size(), 1u);

  auto broken = report_of(write("broken.toml", filler + "[[proxy]]\nlisten = 'a:1'\n"));
  EXPECT_EQ(std::get<1>(broken),
            (std::vector<std::string>{"TOML parse error at line 50001, column 1\n      |\n"
                                      "50001 | [[proxy]]\n      | ^^^^^^^^^\n"
                                      "missing field `connect`\n"}));
}

TEST(ConfigFailure, PathNotFoundHasNoCauseOrHelp) {
  report::Failure f = to_failure(Error{ConfigPathNotFound{}});
  EXPECT_EQ(f.message, "Failed to get config path");
  EXPECT_TRUE(f.causes.empty());
  EXPECT_EQ(f.help, std::nullopt);
}

TEST(ConfigExamples, EveryExampleLoadsWithAtLeastOneProxy) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(VANTOR_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() != ".toml") continue;
    ++seen;
    auto config = load(entry.path().string());
    // The text after << is evaluated only when the assertion fails, so config.error() is not
    // touched for a file that loaded.
    ASSERT_TRUE(config.has_value()) << entry.path() << "\n"
                                    << to_failure(config.error()).causes.at(0);
    ASSERT_TRUE(config->proxy.has_value()) << entry.path();
    EXPECT_FALSE(config->proxy->empty()) << entry.path();
  }
  // Without this the test would pass when the folder holds no .toml file at all.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace vantor::config

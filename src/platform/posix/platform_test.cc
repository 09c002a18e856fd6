#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/temp_dir_testing.h"

namespace vantor::platform {
namespace {

using testing::TempDir;

// Sets HOME for the life of the object.
class HomeSwap {
 public:
  explicit HomeSwap(std::optional<std::string> home) : saved_(env_text("HOME")) {
    set_env("HOME", home);
  }
  ~HomeSwap() { set_env("HOME", saved_); }

 private:
  std::optional<std::string> saved_;
};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void append(AppendFile& file, std::string_view bytes) {
  auto written = file.write_all(bytes);
  EXPECT_TRUE(written.has_value()) << error_text(written.error());
}

TEST(PosixErrorText, IsSystemTextThenCode) {
  EXPECT_EQ(error_text(OsError{ENOENT}), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(OsError{ECONNREFUSED}), "Connection refused (os error 111)");
}

TEST(PosixPathFileName, TakesLastComponent) {
  struct Case {
    std::string_view program;
    std::optional<std::string> name;
  };
  const Case kCases[] = {
      {"/usr/local/bin/vantor", "vantor"},
      {"./vantor", "vantor"},
      {"vantor", "vantor"},
      {"build/dev/", "dev"},
      {"C:\\tools\\vantor.exe", "C:\\tools\\vantor.exe"},  // a backslash is no separator here
      {"/", std::nullopt},
      {"", std::nullopt},
      {"bin/..", std::nullopt},
      {"bin/v\xFF", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(path_file_name(c.program), c.name) << c.program;
}

TEST(PosixProfilePath, JoinsHomeWithOneSlash) {
  struct Case {
    std::string home;
    std::string want;
  };
  const Case kCases[] = {
      {"/home/ada", "/home/ada/.config/vantor.toml"},
      {"/home/ada/", "/home/ada/.config/vantor.toml"},
      {"/", "/.config/vantor.toml"},
  };
  for (const Case& c : kCases) {
    HomeSwap swap(c.home);
    EXPECT_EQ(profile_path(".config/vantor.toml"), c.want) << c.home;
  }
}

TEST(PosixProfilePath, EmptyOrMissingHomeFallsBackToTheAccountsHome) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    HomeSwap swap(home);
    auto path = profile_path(".config/vantor.toml");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->front(), '/') << *path;
    EXPECT_EQ(path->substr(path->size() - 20), "/.config/vantor.toml");
    EXPECT_EQ(path->find("//"), std::string::npos) << *path;
  }
}

TEST(PosixProfilePath, HomeThatIsNotUtf8GivesNothing) {
  HomeSwap swap(std::string("/home/\xFF"));
  EXPECT_EQ(profile_path(".config/vantor.toml"), std::nullopt);
}

TEST(PosixEnvText, RoundTripsAndRejectsInvalidUtf8) {
  const char* kName = "VANTOR_PLATFORM_TEST";
  set_env(kName, "v\xC3\xA4lue");
  EXPECT_EQ(env_text(kName), "v\xC3\xA4lue");
  set_env(kName, "");
  EXPECT_EQ(env_text(kName), "");
  set_env(kName, std::string("\xC3("));
  EXPECT_EQ(env_text(kName), std::nullopt);
  set_env(kName, std::nullopt);
  EXPECT_EQ(env_text(kName), std::nullopt);
}

TEST(PosixReadFile, MissingFileIsErrnoTwo) {
  TempDir dir;
  auto text = read_file(dir.file("missing.toml"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(error_text(text.error()), "No such file or directory (os error 2)");
}

TEST(PosixAppendFile, CreatesThenAppendsWithoutTruncating) {
  TempDir dir;
  std::string path = dir.file("vantor.log.2025-03-01");
  {
    auto file = AppendFile::open(path);
    ASSERT_TRUE(file.has_value()) << error_text(file.error());
    append(*file, "one\n");
  }
  auto first = AppendFile::open(path);
  auto second = AppendFile::open(path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  append(*first, "a");
  append(*second, "bb");
  append(*first, "c\n");
  auto text = read_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "one\nabbc\n");
}

TEST(PosixCreateDirectories, CreatesEveryMissingLevel) {
  TempDir dir;
  std::string path = dir.file("logs/2025/march");
  ASSERT_TRUE(create_directories(path).has_value());
  EXPECT_TRUE(is_directory(path));
  EXPECT_TRUE(create_directories(path).has_value()) << "already there";
  EXPECT_TRUE(create_directories(path + "/").has_value()) << "trailing slash";
}

TEST(PosixCreateDirectories, FailsWhereAFileStands) {
  TempDir dir;
  std::string file_path = dir.file("plain");
  { ASSERT_TRUE(AppendFile::open(file_path).has_value()); }
  auto same = create_directories(file_path);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().code, ENOTDIR);
  auto below = create_directories(file_path + "/below");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().code, ENOTDIR);
}

TEST(PosixProcessors, CountsAtLeastOne) { EXPECT_GE(logical_processors(), 1U); }

}  // namespace
}  // namespace vantor::platform

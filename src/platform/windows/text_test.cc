#include <gtest/gtest.h>
#include <windows.h>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/windows/errors.h"

namespace vantor::platform {
namespace {

// The size test must come first: with a longer suffix the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(WindowsErrorText, IsSystemTextTrimmedThenCode) {
  std::string text = error_text(OsError{ERROR_FILE_NOT_FOUND});
  ASSERT_TRUE(ends_with(text, " (os error 2)")) << text;
  // The suffix " (os error 2)" is 13 characters long, and the assertion above has made sure they
  // are there to cut off.
  std::string_view words = std::string_view(text).substr(0, text.size() - 13);
  ASSERT_FALSE(words.empty());
  EXPECT_NE(words.back(), ' ');
  EXPECT_EQ(words.find_first_of("\r\n"), std::string_view::npos) << text;
  EXPECT_EQ(std::string(words), system_message(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsErrorText, CodeWithoutSystemTextStillNamesTheCode) {
  EXPECT_EQ(error_text(OsError{123456789}), "Unknown error (os error 123456789)");
}

TEST(WindowsErrorText, ConsoleErrorShowsResultCodeInUpperCaseHex) {
  auto words = system_message(ERROR_INVALID_HANDLE);
  ASSERT_TRUE(words.has_value());
  // ERROR_INVALID_HANDLE is 6, which lands in the low half of 0x80070006.
  EXPECT_EQ(console_error_text(ERROR_INVALID_HANDLE), *words + " (0x80070006)");
  // 123456789 has no text; the result code keeps only its low 16 bits.
  EXPECT_EQ(console_error_text(123456789), "0x8007CD15");
  // Zero is the exception: it stays 0x00000000 and gets no 0x8007 in its upper half.
  EXPECT_EQ(console_error_text(0), *system_message(0) + " (0x00000000)");
}

// A drive prefix or a trailing separator is not part of the name, while a bare root, an empty text
// and ".." have no name at all.
TEST(WindowsPathFileName, TakesLastComponentAfterEitherSeparator) {
  struct Case {
    std::string_view program;
    std::optional<std::string> name;
  };
  const Case kCases[] = {
      {"C:\\tools\\vantor.exe", "vantor.exe"},
      {"C:/tools/vantor.exe", "vantor.exe"},
      {"..\\bin/vantor.exe", "vantor.exe"},
      {"vantor", "vantor"},
      {"C:vantor.exe", "vantor.exe"},
      {"\\\\server\\share\\v\xC3\xA9.exe", "v\xC3\xA9.exe"},
      {"C:\\tools\\", "tools"},
      {"C:\\", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(path_file_name(c.program), c.name) << c.program;
}

// No backslash is added after an empty directory, a bare drive, or a directory that already ends
// in a separator.
TEST(WindowsJoinPath, JoinsEveryFormOfDirectoryWithABackslash) {
  struct Case {
    std::string_view directory;
    std::string want;
  };
  const Case kCases[] = {
      {R"(C:\logs)", R"(C:\logs\vantor.log)"},
      {R"(C:\logs\)", R"(C:\logs\vantor.log)"},
      {"C:/logs", R"(C:/logs\vantor.log)"},
      {"C:/logs/", "C:/logs/vantor.log"},
      {R"(C:\)", R"(C:\vantor.log)"},
      {"C:", "C:vantor.log"},  // the current directory of drive C, as the user meant
      {"logs", R"(logs\vantor.log)"},
      {R"(..\logs)", R"(..\logs\vantor.log)"},
      {R"(\logs)", R"(\logs\vantor.log)"},
      {R"(\\server\share\logs)", R"(\\server\share\logs\vantor.log)"},
      {R"(\\?\C:\logs)", R"(\\?\C:\logs\vantor.log)"},
      {R"(\\?\C:\logs\)", R"(\\?\C:\logs\vantor.log)"},
      {R"(\\?\UNC\server\share\logs)", R"(\\?\UNC\server\share\logs\vantor.log)"},
      // After \\?\ a slash is part of a name, so the backslash still comes.
      {R"(\\?\C:\logs/)", R"(\\?\C:\logs/\vantor.log)"},
      {R"(\\.\C:\logs)", R"(\\.\C:\logs\vantor.log)"},
      {"", "vantor.log"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(join_path(c.directory, "vantor.log"), c.want) << c.directory;
}

TEST(WindowsEnvText, RoundTripsUnicodeAndEmptyValues) {
  const char* kName = "VANTOR_PLATFORM_TEST";
  // The emoji lies above U+FFFF, so its UTF-16 form is a surrogate pair.
  set_env(kName, "v\xC3\xA4lue \xF0\x9F\x98\x80");
  EXPECT_EQ(env_text(kName), "v\xC3\xA4lue \xF0\x9F\x98\x80");
  set_env(kName, std::string(300, 'x'));  // longer than the first buffer
  EXPECT_EQ(env_text(kName), std::string(300, 'x'));
  set_env(kName, "");
  EXPECT_EQ(env_text(kName), "");
  // Removing the variable differs from setting it to "": the first reads back as nothing, the
  // second as an empty text.
  set_env(kName, std::nullopt);
  EXPECT_EQ(env_text(kName), std::nullopt);
}

TEST(WindowsEnvText, ValueWithUnpairedSurrogateIsNotText) {
  // Set through the wide API because UTF-8 has no valid form for a lone surrogate.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VANTOR_PLATFORM_TEST", L"a\xD800"));
  EXPECT_EQ(env_text("VANTOR_PLATFORM_TEST"), std::nullopt);
  set_env("VANTOR_PLATFORM_TEST", std::nullopt);
}

TEST(WindowsProfilePath, JoinsProfileFolderWithBackslash) {
  // The system sets USERPROFILE to the same folder when it starts a user's process.
  auto profile = env_text("USERPROFILE");
  ASSERT_TRUE(profile.has_value());
  // Only the joint is a backslash; the slash inside the relative part stays as given.
  EXPECT_EQ(profile_path(".config/vantor.toml"), *profile + "\\.config/vantor.toml");
}

TEST(WindowsCommandLine, ReadsTheProcessCommandLine) {
  // No arguments are passed in, so the words must come from the system.
  auto words = command_line(0, nullptr);
  ASSERT_FALSE(words.empty());
  EXPECT_TRUE(words[0].valid);
  // Ties the test to the name of its executable: renaming the binary breaks it.
  EXPECT_EQ(path_file_name(words[0].text), "vantor_tests.exe");
}

TEST(WindowsProcessors, CountsAtLeastOne) { EXPECT_GE(logical_processors(), 1U); }

TEST(WindowsProcessors, CountsOnlyThoseTheProcessMayRunOn) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  ASSERT_NE(process, 0U);
  const DWORD_PTR lowest = process & (~process + 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
  const unsigned confined = logical_processors();
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
  // With a single processor the mask cannot be narrowed, and the count is 1 either way.
  EXPECT_EQ(confined, 1U);
}

}  // namespace
}  // namespace vantor::platform

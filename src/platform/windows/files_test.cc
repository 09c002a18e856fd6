/*
 * Runs the Windows file functions against real files in a temporary directory and checks the
 * results partly through the system's own calls, so that a mistake in the path conversion cannot
 * hide itself. The cases cover error codes, appending, sharing with other open handles, Unicode
 * names, directory creation and verbatim paths. The last test reads the manifest embedded in the
 * built program. Each file test makes its own directory, and the small helpers turn a failed read
 * or write into a test failure with the system's text.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/temp_dir_testing.h"

namespace vantor::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Going through u8string makes the path take the bytes as UTF-8; a plain string would be read in
// the process's narrow code page.
fs::path native(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string read_all(const std::string& path) {
  auto text = read_file(path);
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(text.has_value()) << error_text(text.error());
  return text.has_value() ? *text : std::string();
}

void append(AppendFile& file, std::string_view bytes) {
  auto written = file.write_all(bytes);
  EXPECT_TRUE(written.has_value()) << error_text(written.error());
}

TEST(WindowsReadFile, MissingFileIsSystemErrorTwo) {
  TempDir dir;
  auto text = read_file(dir.file("missing.toml"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, ERROR_FILE_NOT_FOUND);
  std::string message = error_text(text.error());
  // The message before the suffix depends on the system's language, so only the last 13
  // characters, the length of " (os error 2)", are compared.
  EXPECT_EQ(message.substr(message.size() - 13), " (os error 2)");
}

TEST(WindowsAppendFile, CreatesThenAppendsWithoutTruncating) {
  TempDir dir;
  std::string path = dir.file("vantor.log.2025-03-01");
  {
    auto file = AppendFile::open(path);
    ASSERT_TRUE(file.has_value()) << error_text(file.error());
    append(*file, "one\n");
  }
  auto file = AppendFile::open(path);
  ASSERT_TRUE(file.has_value());
  append(*file, "two\n");
  EXPECT_EQ(read_all(path), "one\ntwo\n");
}

TEST(WindowsAppendFile, EveryWriterAppendsAtTheCurrentEnd) {
  TempDir dir;
  std::string path = dir.file("shared.log");
  auto first = AppendFile::open(path);
  auto second = AppendFile::open(path);
  ASSERT_TRUE(first.has_value() && second.has_value());
  append(*first, "a");
  append(*second, "bb");
  // The first handle last wrote at offset 0. Had it kept a position of its own, "c" would land at
  // offset 1 and the file would read "acb".
  append(*first, "c");
  EXPECT_EQ(read_all(path), "abbc");
}

TEST(WindowsAppendFile, OthersMayReadRenameAndDeleteWhileOpen) {
  TempDir dir;
  std::string path = dir.file("open.log");
  auto file = AppendFile::open(path);
  ASSERT_TRUE(file.has_value());
  append(*file, "line\n");
  EXPECT_EQ(read_all(path), "line\n");
  std::string moved = dir.file("moved.log");
  // The rename needs delete sharing on the open handle. The handle stays with the file, not the
  // name, so the next append must turn up under the new name.
  ASSERT_TRUE(MoveFileExW(native(path).c_str(), native(moved).c_str(), 0)) << GetLastError();
  append(*file, "more\n");
  EXPECT_EQ(read_all(moved), "line\nmore\n");
  EXPECT_TRUE(DeleteFileW(native(moved).c_str())) << GetLastError();
}

TEST(WindowsReadFile, ReadsFileThatAnotherProgramHasOpenForWriting) {
  TempDir dir;
  std::string path = dir.file("vantor.toml");
  // Sharing is checked both ways: this handle must admit readers, and read_file must in turn admit
  // a handle that already has write access.
  HANDLE writer = CreateFileW(native(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "x = 1\n", 6, &written, nullptr));
  EXPECT_EQ(read_all(path), "x = 1\n");
  CloseHandle(writer);
}

TEST(WindowsFiles, UnicodeNamesReachTheSystemAsUtf16) {
  TempDir dir;
  std::string path = dir.file("caf\xC3\xA9-\xF0\x9F\x98\x80.log");
  {
    auto file = AppendFile::open(path);
    ASSERT_TRUE(file.has_value());
    append(*file, "x");
  }
  // The expected name is spelled in UTF-16, independent of the conversion under test: C3 A9 is
  // U+00E9, and the four bytes F0 9F 98 80 become the surrogate pair D83D DE00.
  EXPECT_TRUE(fs::exists(dir.native() / L"caf\u00E9-\xD83D\xDE00.log"));
  EXPECT_EQ(read_all(path), "x");
}

TEST(WindowsCreateDirectories, CreatesEveryMissingLevelWithEitherSeparator) {
  TempDir dir;
  // Both separators and a trailing one in a single path: the trailing one is stripped, then the
  // climb goes from march to 2025 to logs before anything can be made.
  std::string path = dir.file("logs") + "/2025\\march/";
  ASSERT_TRUE(create_directories(path).has_value());
  EXPECT_TRUE(fs::is_directory(native(dir.file("logs")) / "2025" / "march"));
  EXPECT_TRUE(create_directories(path).has_value()) << "already there";
}

TEST(WindowsCreateDirectories, FailsWhereAFileStands) {
  TempDir dir;
  std::string file_path = dir.file("plain");
  { ASSERT_TRUE(AppendFile::open(file_path).has_value()); }
  auto same = create_directories(file_path);
  ASSERT_FALSE(same.has_value());
  // The system gives this same code for an existing directory, which counts as success; here it
  // must come through because a plain file holds the name.
  EXPECT_EQ(same.error().code, ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(create_directories(file_path + "\\below").has_value());
}

// A log directory given in the verbatim form, where the system translates no '/', gets its
// missing levels and its file like any other.
TEST(WindowsLogDirectory, VerbatimDirectoryTakesItsFile) {
  TempDir dir;
  const std::string verbatim = R"(\\?\)" + dir.path() + R"(\logs\2025)";
  ASSERT_TRUE(create_directories(verbatim).has_value());
  std::string path = join_path(verbatim, "vantor.log.2025-03-01");
  {
    auto file = AppendFile::open(path);
    ASSERT_TRUE(file.has_value()) << path << ": " << error_text(file.error());
    append(*file, "line\n");
  }
  // Reading back through the ordinary path, with '/', shows that the verbatim path led to the same
  // file.
  EXPECT_EQ(read_all(dir.file("logs/2025/vantor.log.2025-03-01")), "line\n");
}

// Resource 1 of type RT_MANIFEST: the manifest that the system reads when it starts a program.
std::string manifest_of(const std::string& program) {
  // Mapped as data only, so none of the program's code runs.
  HMODULE module = LoadLibraryExW(native(program).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  // ASSERT macros return without a value and cannot be used in a function that returns a string,
  // hence the check and the separate return.
  EXPECT_NE(module, nullptr) << program << ": " << GetLastError();
  if (module == nullptr) return {};
  std::string text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    // The bytes lie in the mapped module, so they are copied before FreeLibrary. Without the
    // resource the text stays empty and both searches in the test fail.
    if (bytes != nullptr)
      text.assign(static_cast<const char*>(bytes), SizeofResource(module, found));
  }
  FreeLibrary(module);
  return text;
}

TEST(WindowsManifest, ProgramIsLongPathAware) {
  std::string manifest = manifest_of(VANTOR_PROGRAM);
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos)
      << manifest;
  // The prefix ws2 is only a label; the setting counts through the namespace bound to it, so the
  // binding is checked too.
  EXPECT_NE(manifest.find("xmlns:ws2=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\""),
            std::string::npos)
      << manifest;
}

}  // namespace
}  // namespace vantor::platform

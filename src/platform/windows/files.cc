// Paths, files and directories on Windows. Paths arrive as UTF-8 and cross the API as UTF-16.
// The shell header needs <windows.h> before it.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "platform/windows/wide.h"

namespace vantor::platform {
namespace {

// Every file is opened so that other programs may go on reading, writing, renaming and
// deleting it: log readers and log rotators must never be locked out by us.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns a file handle from CreateFileW.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool is_directory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Creates the one directory `path`; success when a directory is already there.
DWORD create_one(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && is_directory(path)) return ERROR_SUCCESS;
  return code;
}

DWORD create_all(std::wstring path) {
  while (!path.empty() && is_separator(path.back())) path.pop_back();
  DWORD code = create_one(path);
  if (code != ERROR_PATH_NOT_FOUND) return code;
  // A parent is missing: make it, then try again. Roots and drives end the climb, since
  // their parent text is empty.
  auto cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut == 0) return code;
  if (DWORD parent = create_all(path.substr(0, cut)); parent != ERROR_SUCCESS) return parent;
  return create_one(path);
}

}  // namespace

struct AppendFile::Handle {
  explicit Handle(HANDLE h) : file(h) {}
  FileHandle file;
};

AppendFile::AppendFile(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

Result<AppendFile, OsError> AppendFile::open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the current end of the
  // file, even when another program appends to it too.
  HANDLE h = CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{last_error()};
  return AppendFile(std::make_unique<Handle>(h));
}

Result<void, OsError> AppendFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(h_->file.get(), bytes.data(), chunk, &written, nullptr)) {
      return Err{last_error()};
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::string, OsError> read_file(const std::string& path) {
  FileHandle file(CreateFileW(to_wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err{last_error()};
  std::string text;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return Err{last_error()};
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

Result<void, OsError> create_directories(const std::string& path) {
  if (DWORD code = create_all(to_wide(path)); code != ERROR_SUCCESS) {
    return Err{OsError{static_cast<int>(code)}};
  }
  return {};
}

std::string join_path(std::string_view directory, std::string_view name) {
  // After \\?\ the system takes the path as it is: '/' is no separator there but a character
  // of a name, which no file system accepts.
  const bool verbatim = directory.starts_with(R"(\\?\)");
  const bool drive_alone = directory.size() == 2 && directory[1] == ':';
  std::string path(directory);
  if (!path.empty() && !drive_alone && path.back() != '\\' && (verbatim || path.back() != '/')) {
    path += '\\';
  }
  path += name;
  return path;
}

std::optional<std::string> path_file_name(std::string_view program) {
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  while (!program.empty() && is_separator(program.back())) program.remove_suffix(1);
  auto cut = program.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? program : program.substr(cut + 1);
  // A drive-relative path ("C:vantor.exe") has its drive prefix in the first component.
  if (cut == std::string_view::npos && name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> profile_path(std::string_view relative) {
  wchar_t* folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder);
  std::optional<std::string> text;
  if (SUCCEEDED(hr) && folder != nullptr) text = from_wide(folder);
  // The folder text must be freed even when the call failed.
  CoTaskMemFree(folder);
  if (!text) return std::nullopt;
  if (text->empty() || (text->back() != '\\' && text->back() != '/')) *text += '\\';
  *text += relative;
  return text;
}

}  // namespace vantor::platform

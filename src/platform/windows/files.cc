// Files and directories on Windows. Paths arrive as UTF-8 and cross the API as UTF-16.
#include <windows.h>

#include <algorithm>

#include "platform/errors.h"
#include "platform/files.h"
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

}  // namespace vantor::platform

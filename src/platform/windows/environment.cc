// Environment, command line, paths and processors on Windows. Texts cross the API as UTF-16.
// The shell headers need <windows.h> before them.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <bit>
#include <cstdint>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/utf8.h"
#include "platform/windows/wide.h"

namespace vantor::platform {

std::optional<std::string> env_text(const char* name) {
  std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value also gives 0, but leaves the last error alone.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return from_wide(value);
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

void set_env(const char* name, const std::optional<std::string>& value) {
  std::wstring wide_name = to_wide(name);
  if (value) {
    SetEnvironmentVariableW(wide_name.c_str(), to_wide(*value).c_str());
  } else {
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

std::vector<ArgWord> command_line(int, char**) {
  // The C runtime's argv went through the console code page; the UTF-16 line did not.
  std::vector<ArgWord> words;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return words;
  words.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ArgWord word;
    word.text = from_wide_lossy(argv[i], word.valid);
    words.push_back(std::move(word));
  }
  LocalFree(argv);
  return words;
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

unsigned logical_processors() {
  // A process started confined to some processors (start /affinity, a job object) runs on
  // those alone. A process whose threads may use several processor groups reports no mask.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0 &&
      process != system) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1U;
}

}  // namespace vantor::platform

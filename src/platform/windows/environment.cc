// Environment and command line on Windows. Texts cross the API as UTF-16. The shell header
// needs <windows.h> before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/environment.h"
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

}  // namespace vantor::platform

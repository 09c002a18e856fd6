// Console, terminal and standard streams on Windows.
#include <windows.h>

#include <algorithm>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/windows/console_modes.h"
#include "platform/windows/errors.h"
#include "platform/windows/service.h"
#include "platform/windows/wide.h"

namespace vantor::platform {
namespace {

static_assert(kProcessedOutput == ENABLE_PROCESSED_OUTPUT &&
              kVirtualTerminal == ENABLE_VIRTUAL_TERMINAL_PROCESSING);

// The standard handle behind `s`; not owned. Null or INVALID_HANDLE_VALUE when there is none.
HANDLE handle_of(Stream s) {
  return GetStdHandle(s == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool has_console_mode(HANDLE h, DWORD& mode) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool starts_with(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// MSYS and Cygwin terminals hand their programs a pipe named like
// \msys-1888ae32e00d56aa-pty0-to-master; there is no console behind it.
bool is_pty_pipe(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_PIPE) return false;
  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof buffer)) return false;
  std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  if (auto cut = name.find_last_of(L"\\/"); cut != std::wstring_view::npos) {
    name.remove_prefix(cut + 1);
  }
  return (starts_with(name, L"msys-") || starts_with(name, L"cygwin-")) &&
         name.find(L"-pty") != std::wstring_view::npos;
}

// Console hosts of older systems refuse very large wide writes, so text goes in slices that
// never split a surrogate pair.
void write_console(HANDLE h, std::string_view utf8) {
  constexpr std::size_t kSlice = 8192;
  std::wstring text = to_wide(utf8);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), kSlice);
    if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) {
      return;
    }
    rest.remove_prefix(written);
  }
}

void write_bytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length; larger texts go in several calls.
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

bool is_console(Stream s) {
  DWORD mode;
  return has_console_mode(handle_of(s), mode);
}

bool is_terminal(Stream s) {
  if (is_console(s)) return true;
  HANDLE h = handle_of(s);
  return h != nullptr && h != INVALID_HANDLE_VALUE && is_pty_pipe(h);
}

std::optional<int> console_width(Stream s) {
  HANDLE h = handle_of(s);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) {
    return std::nullopt;
  }
  int width = info.srWindow.Right - info.srWindow.Left + 1;
  if (width <= 0) return std::nullopt;
  return width;
}

void write_stream(Stream s, std::string_view utf8) {
  keep_service_output(utf8);
  HANDLE h = handle_of(s);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (has_console_mode(h, mode)) {
    // Wide output does not depend on the console's code page.
    write_console(h, utf8);
  } else {
    write_bytes(h, utf8);
  }
}

Result<void, OsError> enable_console_escapes(Stream s) {
  HANDLE h = handle_of(s);
  DWORD mode;
  if (!has_console_mode(h, mode)) return {};
  if ((mode & kVirtualTerminal) != 0) return {};
  if (!SetConsoleMode(h, mode | kVirtualTerminal)) return Err{last_error()};
  return {};
}

Result<void, std::string> prepare_console(const ConsoleModeCalls& calls) {
  auto out = calls.get(Stream::Out);
  if (!out) return Err{console_error_text(out.error().code)};
  // Standard output redirected to a file or a pipe has no mode to change; that is fine.
  if (*out) {
    if (auto set = calls.set(Stream::Out, **out | kProcessedOutput | kVirtualTerminal); !set) {
      return Err{console_error_text(set.error().code)};
    }
  }
  // With standard output redirected, standard error's console was not switched above, yet the
  // log writes its colours there. A console too old for the mode refuses it; the log lines then
  // show their escapes as they always did there, which is no reason to refuse to start.
  auto err = calls.get(Stream::Err);
  if (err && *err && (**err & kVirtualTerminal) == 0) {
    (void)calls.set(Stream::Err, **err | kVirtualTerminal);
  }
  return {};
}

Result<void, std::string> prepare_console() {
  // A service has no console, and may have no standard output handle at all.
  if (is_service()) return {};
  return prepare_console(
      ConsoleModeCalls{.get = [](Stream s) -> Result<std::optional<std::uint32_t>, OsError> {
                         HANDLE h = handle_of(s);
                         if (h == nullptr || h == INVALID_HANDLE_VALUE) return Err{last_error()};
                         DWORD mode;
                         if (!GetConsoleMode(h, &mode)) return std::optional<std::uint32_t>();
                         return std::optional<std::uint32_t>(mode);
                       },
                       .set = [](Stream s, std::uint32_t mode) -> Result<void, OsError> {
                         if (!SetConsoleMode(handle_of(s), mode)) return Err{last_error()};
                         return {};
                       }});
}

}  // namespace vantor::platform

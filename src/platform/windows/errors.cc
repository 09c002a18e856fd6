// System error texts on Windows.
#include "platform/windows/errors.h"

#include <fmt/format.h>
#include <windows.h>

#include "platform/errors.h"
#include "platform/windows/wide.h"

namespace vantor::platform {
namespace {

bool is_trailing_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

std::optional<std::string> system_message(int code) {
  wchar_t* buffer = nullptr;
  // The call passes no arguments, so inserts must be ignored: a message holding "%1" would
  // otherwise fail or read arguments that do not exist.
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With ALLOCATE_BUFFER the buffer argument really is a pointer to the pointer.
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return std::nullopt;
  std::wstring_view text(buffer, n);
  while (!text.empty() && is_trailing_space(text.back())) text.remove_suffix(1);
  // The view points into the system's buffer, so the text is converted to a string of its own
  // before LocalFree.
  bool valid;
  std::string utf8 = from_wide_lossy(text, valid);
  LocalFree(buffer);
  // A message of nothing but white space counts as no message, so both callers below fall back to
  // the number.
  if (utf8.empty()) return std::nullopt;
  return utf8;
}

std::string console_error_text(int code) {
  // Code 5 becomes 0x80070005. The cast to unsigned makes the format print those bits, not a
  // negative number.
  auto result = static_cast<std::uint32_t>(HRESULT_FROM_WIN32(static_cast<DWORD>(code)));
  if (auto text = system_message(code)) return fmt::format("{} (0x{:08X})", *text, result);
  return fmt::format("0x{:08X}", result);
}

std::string error_text(OsError e) {
  if (auto text = system_message(e.code)) return fmt::format("{} (os error {})", *text, e.code);
  return fmt::format("Unknown error (os error {})", e.code);
}

// Call this straight after the failed call, since a later system call on the thread may overwrite
// the code.
OsError last_error() { return OsError{static_cast<int>(GetLastError())}; }

}  // namespace vantor::platform

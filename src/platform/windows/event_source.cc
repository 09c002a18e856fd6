// The registration of an event source. The event log reads it when Event Viewer shows an
// event: it loads the file named by EventMessageFile and formats the message of the event's
// id with the event's inserted strings.
#include "platform/windows/event_source.h"

#include <windows.h>

#include <string>

namespace vantor::platform {
namespace {

// Every type the service writes: errors, warnings and information.
constexpr DWORD kTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// Owns an open registry key.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Whether `key` names `message_file` for every type the service writes. A path in the
// registry is compared as the file system compares names, without regard to case.
bool names_already(HKEY key, const std::wstring& message_file) {
  wchar_t file[MAX_PATH * 4];
  DWORD size = sizeof file;
  if (RegGetValueW(key, nullptr, L"EventMessageFile",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, file,
                   &size) != ERROR_SUCCESS) {
    return false;
  }
  DWORD types = 0;
  size = sizeof types;
  if (RegGetValueW(key, nullptr, L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  return types == kTypesSupported &&
         CompareStringOrdinal(file, -1, message_file.c_str(), -1, TRUE) == CSTR_EQUAL;
}

LSTATUS write_values(HKEY key, const std::wstring& message_file) {
  const auto bytes = static_cast<DWORD>((message_file.size() + 1) * sizeof(wchar_t));
  // REG_EXPAND_SZ, the type the event log documents for it: a path may name %SystemRoot%.
  LSTATUS status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                                  reinterpret_cast<const BYTE*>(message_file.c_str()), bytes);
  if (status != ERROR_SUCCESS) return status;
  return RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&kTypesSupported), sizeof kTypesSupported);
}

}  // namespace

std::wstring event_source_key(std::wstring_view source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + std::wstring(source);
}

Result<void, OsError> register_event_source(std::wstring_view source,
                                            std::wstring_view message_file) {
  const std::wstring path = event_source_key(source);
  const std::wstring file(message_file);
  {
    Key existing;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, existing.out()) ==
            ERROR_SUCCESS &&
        names_already(existing.get(), file)) {
      return {};
    }
  }
  Key key;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (status == ERROR_SUCCESS) status = write_values(key.get(), file);
  if (status != ERROR_SUCCESS) return Err{OsError{static_cast<int>(status)}};
  return {};
}

std::optional<std::wstring> program_path() {
  // Paths may be longer than MAX_PATH; the system says so by filling the whole buffer.
  std::wstring path(MAX_PATH, L'\0');
  while (path.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
  return std::nullopt;
}

}  // namespace vantor::platform

// The event source of the service's events in the Application log: the registry entry that
// names the program as the file of their message texts, so that Event Viewer shows each
// event's text as it was written. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/errors.h"

namespace vantor::platform {

// The key of event source `source` in the Application log, below HKEY_LOCAL_MACHINE.
std::wstring event_source_key(std::wstring_view source);

// Names `message_file` as the message file of `source` (EventMessageFile) for error, warning
// and information events (TypesSupported), creating the key when it is missing. A key that
// names that file already is only read, so an account that may not write it loses nothing.
// The error is the system's, ERROR_ACCESS_DENIED for one that may not write a key it must.
Result<void, OsError> register_event_source(std::wstring_view source,
                                            std::wstring_view message_file);

// The full path of the running program, or nothing when the system cannot tell it.
std::optional<std::wstring> program_path();

}  // namespace vantor::platform

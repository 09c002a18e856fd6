// System error texts on Windows, shared by the Windows implementation files. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace vantor::platform {

// The system's message for error `code` with trailing white space removed, or nothing when the
// system has no text for it.
std::optional<std::string> system_message(int code);

// The message of a failed console preparation: the system's text and the result code made from
// `code` ("... (0x80070006)"), or the result code alone when the system has no text.
std::string console_error_text(int code);

}  // namespace vantor::platform

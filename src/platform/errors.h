// System errors as values: the code the system gave and its text. The error half of most of the
// platform layer's results.
#pragma once

#include <string>

namespace vantor::platform {

// A system error code: errno on POSIX, GetLastError() or WSAGetLastError() on Windows.
struct OsError {
  int code;
};

// The system's text for `e` with trailing white space removed, a blank and "(os error N)".
std::string error_text(OsError e);

// The calling thread's last system error.
OsError last_error();

}  // namespace vantor::platform

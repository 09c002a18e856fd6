// System errors and their texts on POSIX.
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/errors.h"

namespace vantor::platform {

std::string error_text(OsError e) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(e.code, buf, sizeof buf);
  std::string_view view = text;
  while (!view.empty() && (view.back() == ' ' || view.back() == '\n' || view.back() == '\r' ||
                           view.back() == '\t')) {
    view.remove_suffix(1);
  }
  return fmt::format("{} (os error {})", view, e.code);
}

OsError last_error() { return OsError{errno}; }

}  // namespace vantor::platform

// Errors of the forwarder and the relay: the program's own error codes and the text of any
// error code as users see it in log lines. Stateless; safe from any thread.
#pragma once

#include <string>
#include <system_error>

#include "platform/errors.h"

namespace vantor::proxy {

// Errors that the program makes itself rather than receiving from the system.
enum class Errc {
  invalid_socket_address = 1,  // a host:port text without any colon
  invalid_port_value,          // the part after the last colon is no port number
  no_addresses,                // a lookup that succeeded with an empty answer
  write_zero,                  // the destination took no bytes of a non-empty write
  timed_out,                   // an upstream did not answer within the time it was given
};

std::error_code make_error(Errc e);

// A system error as Asio reports socket errors, so that error_text shows it as one.
std::error_code os_error(platform::OsError e);

// The text of `ec` for log lines: system errors as the system's text with " (os error N)",
// the program's own errors and the resolver's errors by their fixed texts.
std::string error_text(const std::error_code& ec);

}  // namespace vantor::proxy

// Taking the PROXY header that a load balancer sends at the start of an accepted connection off
// its socket, and not one byte more: whatever the client sent after the header stays in the
// socket, unread, so that the copy (on whichever path) finds it there as the client's first
// bytes. Runs on the connection's executor, which one thread runs at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "proxy/forwarder/proxy_header_parser.h"
#include "proxy/relay/relay.h"

namespace vantor::proxy {

// How long a balancer has, from the accept, to send a whole header: a client that sends
// nothing must not hold its descriptors for longer.
inline constexpr std::chrono::seconds kHeaderDeadline{3};

// Why no header was taken.
enum class IntakeFault {
  missing,    // the first bytes are not a header
  malformed,  // the header breaks a rule of its form
  too_long,   // a v1 header past its longest
  truncated,  // the connection ended, or failed, before the header was whole
  late,       // the header was not whole by the deadline
};

struct IntakeFailure {
  IntakeFault fault = IntakeFault::missing;
  std::string_view why;   // malformed: the rule broken, a static text
  std::error_code error;  // truncated: the read's error; none for an end of stream
  std::size_t received = 0;  // truncated: the bytes of the header that had come
};

// Reads the header at the start of `s` (an accepted connection, whose executor runs the
// caller) if it is whole within `limit`, and leaves every byte after it in the socket. On
// failure the socket is left open, and what it holds is unspecified.
asio::awaitable<Result<ReceivedHeader, IntakeFailure>> read_proxy_header(
    Socket& s, std::chrono::steady_clock::duration limit);

}  // namespace vantor::proxy

// What every step of a connection shares about its sockets: the socket, listening socket and
// timer types whose waits yield their error code as a value, the sizes the copy moves bytes in,
// the counts a finished copy reports, and the time a connect gives up.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "proxy/limits/copy_limits.h"

namespace vantor::proxy {

// Debian's Asio is 1.22, where as_tuple lives in asio::experimental. Every await on one of
// these yields its error code as a value.
using AsTuple = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
using Socket = AsTuple::as_default_on_t<asio::ip::tcp::socket>;
using Acceptor = AsTuple::as_default_on_t<asio::ip::tcp::acceptor>;
using Timer = AsTuple::as_default_on_t<asio::steady_timer>;

// Bytes one direction holds at a time in the program's memory.
inline constexpr std::size_t kRelayChunk = 8192;
// Bytes a kernel pipe of a bulk direction holds at a time. They never enter the program, and a
// bulk transfer costs per splice rather than per byte: a larger step is fewer splices.
inline constexpr std::size_t kPipeChunk = 65536;

// Byte counts of a finished copy, as written to each destination.
struct CopyCounts {
  std::uint64_t client_to_server = 0;
  std::uint64_t server_to_client = 0;
  // A time-out that ended the copy, both sides closed in order and the counts as they stood.
  Expiry expired = Expiry::none;
};

// The moment a connect gives up; none: when the system does.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Switches Nagle's algorithm off on `s`; the error when that fails.
inline std::error_code set_no_delay(Socket& s) {
  std::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  return ec;
}

// Urgent data then arrives in its place in the stream, and a read takes it like any other
// byte; apart from it, a read would skip it. Should the system refuse, that is what happens.
inline void keep_urgent_inline(Socket& s) {
  std::error_code ignored;
  s.set_option(asio::socket_base::out_of_band_inline(true), ignored);
}

}  // namespace vantor::proxy

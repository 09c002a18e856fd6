// The metrics endpoint's side of HTTP/1.0 and 1.1: reading one request head from what a client
// sent so far, and the heads of the few responses the endpoint gives. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace vantor::metrics {

// The most a request head may take, its blank line included.
inline constexpr std::size_t kMaxRequestHead = 8192;

enum class Method { get, head, other };

struct Request {
  Method method = Method::other;
  std::string_view path;  // the target without its query string
  bool keep_alive = false;
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::size_t size = 0;   // bytes of the head, its blank line included
};

// What has come is the start of a head, still short of its blank line.
struct Incomplete {};
// A head longer than kMaxRequestHead, or bytes that start one.
struct TooLarge {};
// Bytes that are no HTTP/1.0 or 1.1 request head.
struct Malformed {};

using ReadOutcome = std::variant<Request, Incomplete, TooLarge, Malformed>;

// Reads the request head at the start of `bytes`. Lines end in CRLF or a bare LF; empty lines
// before the request line are skipped. A request that carries a body (Content-Length other than
// 0, or Transfer-Encoding) is read, but does not keep the connection, since its body is not.
// `path` points into `bytes`.
ReadOutcome read_request(std::string_view bytes);

// The head of a response with `status` (200, 400, 404 or 405) and a body of `length` bytes,
// which the caller sends after it (except for HEAD). `keep_alive` says whether the connection
// stays open; `minor_version` is the request's.
std::string response_head(int status, std::size_t length, bool keep_alive, int minor_version);

// The body of a response other than 200: its reason phrase and a line feed.
std::string error_body(int status);

}  // namespace vantor::metrics

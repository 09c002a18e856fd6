/*
 * Runs read_request over tables of whole, partial and broken heads, and compares the built
 * responses with their exact text. kind_of reduces each outcome to an enum, so that one comparison
 * can check which alternative came back. The fields of a Request are looked at only once that
 * check has passed.
 */
#include "metrics/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::metrics {
namespace {

enum class Kind { request, incomplete, too_large, malformed };

// Malformed is what remains after the other three, so an alternative added to ReadOutcome would be
// reported as malformed until it gets a test of its own here.
Kind kind_of(const ReadOutcome& o) {
  if (std::holds_alternative<Request>(o)) return Kind::request;
  if (std::holds_alternative<Incomplete>(o)) return Kind::incomplete;
  if (std::holds_alternative<TooLarge>(o)) return Kind::too_large;
  return Kind::malformed;
}

TEST(HttpRequest, ReadsGoodHeads) {
  struct Case {
    std::string_view bytes;
    Method method;
    std::string_view path;
    bool keep_alive;
    int minor;
  };
  // Between them the cases cover a query string cut from the path, the keep-alive default of each
  // version, close beating keep-alive, a body that ends the connection, bare LF line ends and a
  // header with an empty value.
  const Case kCases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Method::get, "/metrics", true, 1},
      {"GET /metrics?name[]=a HTTP/1.1\r\n\r\n", Method::get, "/metrics", true, 1},
      {"HEAD /metrics HTTP/1.0\r\n\r\n", Method::head, "/metrics", false, 0},
      {"GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", Method::get, "/metrics", true, 0},
      {"GET /metrics HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", Method::get, "/metrics",
       false, 1},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Method::other, "/x", false, 1},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Method::get, "/", true, 1},
      {"\r\n\r\nGET /metrics HTTP/1.1\n\n", Method::get, "/metrics", true, 1},
      {"DELETE /metrics HTTP/1.1\r\nX:\r\n\r\n", Method::other, "/metrics", true, 1},
  };
  for (const Case& c : kCases) {
    auto got = read_request(c.bytes);
    // Must be an ASSERT: going on with another alternative would make std::get throw.
    ASSERT_EQ(kind_of(got), Kind::request) << c.bytes;
    const Request& r = std::get<Request>(got);
    EXPECT_EQ(r.method, c.method) << c.bytes;
    EXPECT_EQ(r.path, c.path) << c.bytes;
    EXPECT_EQ(r.keep_alive, c.keep_alive) << c.bytes;
    EXPECT_EQ(r.minor_version, c.minor) << c.bytes;
  }
}

TEST(HttpRequest, HeadSizeLeavesPipelinedRequests) {
  std::string_view two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  auto first = read_request(two);
  ASSERT_EQ(kind_of(first), Kind::request);
  // The request line has 15 characters, and its CRLF and the blank line's add 4, so the second
  // request starts at offset 19.
  EXPECT_EQ(std::get<Request>(first).size, 19u);
  auto second = read_request(two.substr(19));
  ASSERT_EQ(kind_of(second), Kind::request);
  EXPECT_EQ(std::get<Request>(second).path, "/b");
}

TEST(HttpRequest, BadAndPartialHeads) {
  struct Case {
    std::string bytes;
    Kind want;
  };
  // The last two cases sit on either side of the limit: 8191 line feeds may still be followed by a
  // request, 8192 leave no room for one.
  const Case kCases[] = {
      {"", Kind::incomplete},
      {"GET /metrics HTTP/1.1", Kind::incomplete},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", Kind::incomplete},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r", Kind::incomplete},
      {"\r\n", Kind::incomplete},
      {"GET /metrics\r\n\r\n", Kind::malformed},
      {"GET metrics HTTP/1.1\r\n\r\n", Kind::malformed},
      {"GET /metrics HTTP/2.0\r\n\r\n", Kind::malformed},
      {"GET /metrics HTTP/1.1 \r\n\r\n", Kind::malformed},
      {"GET  /metrics HTTP/1.1\r\n\r\n", Kind::malformed},
      {"G(T /metrics HTTP/1.1\r\n\r\n", Kind::malformed},
      {"GET /metrics HTTP/1.1\r\nNo colon\r\n\r\n", Kind::malformed},
      {"GET /metrics HTTP/1.1\r\nBad name: x\r\n\r\n", Kind::malformed},
      {"GET /metrics HTTP/1.1\r\nContent-Length: x\r\n\r\n", Kind::malformed},
      {"GET /me\x01trics HTTP/1.1\r\n\r\n", Kind::malformed},
      {"GET /metrics HTTP/1.1\r\nA: \x7f\r\n\r\n", Kind::malformed},
      {"GET /" + std::string(kMaxRequestHead, 'a') + " HTTP/1.1\r\n\r\n", Kind::too_large},
      {"GET /metrics HTTP/1.1\r\nA: " + std::string(kMaxRequestHead, 'a'), Kind::too_large},
      {std::string(kMaxRequestHead - 1, '\n'), Kind::incomplete},
      {std::string(kMaxRequestHead, '\n'), Kind::too_large},
  };
  for (const Case& c : kCases) {
    // The cut keeps the message of a failed case short, as some inputs are over 8192 bytes long.
    EXPECT_EQ(kind_of(read_request(c.bytes)), c.want) << c.bytes.substr(0, 60);
  }
}

TEST(HttpRequest, ResponseHeads) {
  EXPECT_EQ(response_head(200, 5, true, 1),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(response_head(200, 5, true, 0),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 5\r\nConnection: keep-alive\r\n\r\n");
  // The length 19 is that of error_body(405): 18 characters of reason phrase and a line feed.
  EXPECT_EQ(response_head(405, 19, false, 1),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Allow: GET, HEAD\r\nContent-Length: 19\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(error_body(404), "Not Found\n");
}

}  // namespace
}  // namespace vantor::metrics

/*
 * Parses one request head out of the bytes received so far and builds the heads of the answers.
 * read_request keeps nothing between calls: it starts at the front of the buffer each time, cuts
 * lines off with next_line, gives the first non-empty one to read_request_line and the following
 * ones to read_field until a blank line. A bad line is reported as soon as it is complete, before
 * the rest of the head has come. The keep_alive and minor_version it finds are what response_head
 * needs for the reply.
 */
#include "metrics/http_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace vantor::metrics {
namespace {

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Emptiness is tested apart because all_of is true for an empty range; a header line such as ": x"
// must fail.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line of `rest` without its end (CRLF or LF), or nothing when no line end has come.
std::optional<std::string_view> next_line(std::string_view& rest) {
  std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, lf);
  // Takes off one CR only. Another one before it stays in the line, where has_control refuses it
  // in a header value.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return line;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a byte such as 0x80 is negative and would pass for a control character
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// What a header line says about the connection and a body.
struct Fields {
  std::optional<bool> keep_alive;  // from Connection
  bool body = false;
};

// False means a malformed line; headers with other names are checked and ignored. The name is not
// trimmed, so "Host : x" and lines that begin with a space fail the token test.
bool read_field(std::string_view line, Fields& fields) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (!is_token(name) || has_control(value)) return false;
  if (equals_ignoring_case(name, "connection")) {
    // A list of options: close wins over keep-alive.
    std::size_t start = 0;
    // For "keep-alive, close" (17 characters) the comma is at 10, so the second round starts at
    // 11; it finds no comma, takes 17 as the end, and start = 18 ends the loop.
    while (start <= value.size()) {
      std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view option = trim(value.substr(start, comma - start));
      // The fields last for the whole head, so a close on an earlier Connection line also wins
      // over a later keep-alive.
      if (equals_ignoring_case(option, "close")) {
        fields.keep_alive = false;
      } else if (equals_ignoring_case(option, "keep-alive") && fields.keep_alive != false) {
        fields.keep_alive = true;
      }
      start = comma + 1;
    }
  } else if (equals_ignoring_case(name, "content-length")) {
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // The digits are never turned into a number, so no length can overflow: "000" means no body,
    // "0003" means one.
    fields.body = fields.body || value.find_first_not_of('0') != std::string_view::npos;
  } else if (equals_ignoring_case(name, "transfer-encoding")) {
    fields.body = true;
  }
  return true;
}

// The request line: method, target and version, one space apart.
bool read_request_line(std::string_view line, Request& r) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  // Two spaces after the method make the target empty, which is refused here.
  if (!is_token(method) || target.empty() || target.front() != '/' || has_control(target) ||
      target.find(' ') != std::string_view::npos) {
    return false;
  }
  if (version == "HTTP/1.1") {
    r.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    r.minor_version = 0;
  } else {
    return false;
  }
  r.method = method == "GET" ? Method::get : method == "HEAD" ? Method::head : Method::other;
  r.path = target.substr(0, target.find('?'));
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

ReadOutcome read_request(std::string_view bytes) {
  // A head that ends beyond the limit is refused even if the buffer holds all of it.
  std::string_view rest = bytes.substr(0, std::min(bytes.size(), kMaxRequestHead));
  // Empty lines before the request line are skipped (RFC 9112, 2.2).
  std::optional<std::string_view> line;
  do {
    line = next_line(rest);
  } while (line && line->empty());
  auto short_of_end = [&]() -> ReadOutcome {
    if (bytes.size() >= kMaxRequestHead) return TooLarge{};
    return Incomplete{};
  };
  if (!line) return short_of_end();
  Request r;
  if (!read_request_line(*line, r)) return Malformed{};
  Fields fields;
  for (;;) {
    auto field = next_line(rest);
    if (!field) return short_of_end();
    if (field->empty()) break;
    if (!read_field(*field, fields)) return Malformed{};
  }
  // A body is left unread, and its bytes would be taken for the next request, so it overrules any
  // keep-alive. Otherwise Connection decides, and without it 1.1 stays open and 1.0 closes.
  r.keep_alive = !fields.body && fields.keep_alive.value_or(r.minor_version == 1);
  // By now `rest` starts just after the blank line. Skipped empty lines at the front are counted
  // too.
  r.size = static_cast<std::size_t>(rest.data() - bytes.data());
  return r;
}

std::string response_head(int status, std::size_t length, bool keep_alive, int minor_version) {
  std::string head = fmt::format("HTTP/1.{} {} {}\r\n", minor_version, status, reason(status));
  if (status == 200) {
    head += "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
  } else {
    head += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (status == 405) head += "Allow: GET, HEAD\r\n";
  fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", length);
  // Connection is sent only where the choice differs from the version's default.
  if (keep_alive && minor_version == 0) head += "Connection: keep-alive\r\n";
  if (!keep_alive && minor_version == 1) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string error_body(int status) { return fmt::format("{}\n", reason(status)); }

}  // namespace vantor::metrics

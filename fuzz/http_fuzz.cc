// A metrics client's bytes through the request reader, whole and cut at every length.
#include <string>
#include <string_view>
#include <variant>

#include "fuzz.h"
#include "metrics/http_request.h"

namespace {

using vantor::fuzz::require;
using namespace vantor::metrics;

void check(std::string_view bytes) {
  ReadOutcome whole = read_request(bytes);
  if (const auto* r = std::get_if<Request>(&whole)) {
    require(r->size > 0 && r->size <= bytes.size() && r->size <= kMaxRequestHead,
            "a head lies inside the bytes and within its limit");
    require(
        r->path.data() >= bytes.data() && r->path.data() + r->path.size() <= bytes.data() + r->size,
        "the path lies inside the head");
    require(
        !r->path.empty() && r->path.front() == '/' && r->path.find('?') == std::string_view::npos,
        "the path starts with a slash and holds no query");
    require(r->minor_version == 0 || r->minor_version == 1, "the version is 1.0 or 1.1");
    // What follows a head is not part of it: the head alone reads the same.
    ReadOutcome alone = read_request(bytes.substr(0, r->size));
    const auto* again = std::get_if<Request>(&alone);
    require(again && again->size == r->size && again->path == r->path &&
                again->keep_alive == r->keep_alive && again->method == r->method,
            "a head reads the same without what follows it");
  }
  if (std::holds_alternative<Incomplete>(whole)) {
    require(bytes.size() < kMaxRequestHead, "bytes past the limit are never incomplete");
  }
  // A prefix of bytes that are still incomplete is incomplete too: reading never ends early.
  if (std::holds_alternative<Incomplete>(whole) && !bytes.empty()) {
    require(std::holds_alternative<Incomplete>(read_request(bytes.substr(0, bytes.size() - 1))),
            "a prefix of an incomplete head is incomplete");
  }
}

}  // namespace

int vantor_fuzz_http(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// Socket-address texts as `listen` and `connect` hold them: the numeric form that is used
// without a lookup, the port number of a host:port text, and the text form of log lines.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "proxy/address.h"

namespace {

using vantor::fuzz::require;

// The port rule written out plainly: an optional '+', then decimal digits worth at most 65535.
std::optional<std::uint32_t> expected_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

void check_port(std::string_view text) {
  auto port = vantor::proxy::parse_port(text);
  auto want = expected_port(text);
  require(port.has_value() == want.has_value() && (!port || *port == *want),
          "a port is an optional '+' and decimal digits up to 65535");
}

// A numeric address shows as a text that reads back as the same address, and that text is
// its own canonical form.
void check_address(std::string_view text) {
  auto endpoint = vantor::proxy::parse_socket_address(text);
  if (!endpoint) return;
  std::string shown = vantor::proxy::to_text(*endpoint);
  auto again = vantor::proxy::parse_socket_address(shown);
  require(again && *again == *endpoint, "the text form of an address reads back as it");
  require(vantor::proxy::to_text(*again) == shown, "the text form is canonical");
  std::size_t colon = text.rfind(':');
  require(
      colon != std::string_view::npos && expected_port(text.substr(colon + 1)) == endpoint->port(),
      "the port of a numeric address follows the port rule");
}

}  // namespace

int vantor_fuzz_address(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_port(text);
  check_address(text);
  return 0;
}

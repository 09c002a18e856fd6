// The first bytes of a connection from a load balancer through the PROXY header parser, and
// headers that the writer makes from addresses taken from the same bytes back through it.
#include <cstdint>
#include <vector>

#include "fuzz.h"
#include "proxy/forwarder/proxy_header_parser.h"

namespace {

using vantor::fuzz::require;
namespace proxy = vantor::proxy;

using Bytes = std::span<const std::uint8_t>;

// A whole header or a fault is final: what follows it, and what a prefix says short of it, can
// only ask for more bytes or agree.
void check_final(Bytes bytes, const proxy::HeaderScan& got) {
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(bytes.empty() ? 0 : static_cast<std::uint8_t>(~bytes.back()));
  require(proxy::scan_proxy_header(longer) == got, "a byte more never changes a final result");
  for (std::size_t n : {bytes.size() / 2, bytes.size() - 1}) {
    auto part = proxy::scan_proxy_header(bytes.first(n));
    require(std::holds_alternative<proxy::HeaderIncomplete>(part) || part == got,
            "a prefix asks for more or says the same");
  }
}

void check_scan(Bytes bytes) {
  const proxy::HeaderScan got = proxy::scan_proxy_header(bytes);
  if (auto* more = std::get_if<proxy::HeaderIncomplete>(&got)) {
    require(more->need > bytes.size() && more->need <= proxy::kReceivedHeaderMax,
            "a header asks for more than it has, and never past the longest");
    for (std::size_t n : {std::size_t{0}, bytes.size() / 2}) {
      require(std::holds_alternative<proxy::HeaderIncomplete>(
                  proxy::scan_proxy_header(bytes.first(std::min(n, bytes.size())))),
              "a prefix of the start of a header is the start of a header");
    }
    return;
  }
  if (bytes.empty()) return require(false, "no bytes are the start of a header");
  if (auto* header = std::get_if<proxy::ReceivedHeader>(&got)) {
    require(header->size <= bytes.size(), "a header lies inside the bytes read");
    require(header->version == proxy::HeaderVersion::v1 ? header->size <= proxy::kV1HeaderMax
                                                        : header->size >= proxy::kV2FixedSize,
            "a header's length suits its version");
    require(proxy::scan_proxy_header(bytes.first(header->size)) == got,
            "a header needs none of the bytes after it");
    require(std::holds_alternative<proxy::HeaderIncomplete>(
                proxy::scan_proxy_header(bytes.first(header->size - 1))),
            "a header cut short asks for more");
  }
  check_final(bytes, got);
}

proxy::Endpoint endpoint_of(Bytes b, bool v6) {
  const auto port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  if (!v6) return {asio::ip::address_v4({b[2], b[3], b[4], b[5]}), port};
  asio::ip::address_v6::bytes_type a{};
  std::copy_n(b.begin() + 2, a.size(), a.begin());
  return {asio::ip::address_v6(a), port};
}

// The writer's header for two addresses reads back as them, in the IPv4 form where they are
// mapped, or as the connection's own when their families then differ.
void check_round_trip(Bytes bytes) {
  constexpr std::size_t kEach = 18;
  if (bytes.size() < 1 + 2 * kEach) return;
  const bool v6 = bytes[0] & 1;
  const auto client = endpoint_of(bytes.subspan(1, kEach), v6);
  const auto local = endpoint_of(bytes.subspan(1 + kEach, kEach), v6);
  const auto unmapped = [](const proxy::Endpoint& e) {
    return proxy::Endpoint(proxy::unmapped(e.address()), e.port());
  };
  std::optional<proxy::HeaderAddresses> addresses =
      proxy::HeaderAddresses{unmapped(client), unmapped(local)};
  if (addresses->source.address().is_v4() != addresses->destination.address().is_v4()) {
    addresses.reset();
  }
  for (auto version : {proxy::HeaderVersion::v1, proxy::HeaderVersion::v2}) {
    const auto made = proxy::make_proxy_header(version, client, local);
    const proxy::HeaderScan got = proxy::scan_proxy_header(Bytes(made.bytes.data(), made.size));
    const proxy::ReceivedHeader want{version, made.size, addresses};
    require(got == proxy::HeaderScan(want), "a written header reads back as its addresses");
  }
}

}  // namespace

int vantor_fuzz_proxy_header(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  check_scan(bytes);
  check_round_trip(bytes);
  return 0;
}

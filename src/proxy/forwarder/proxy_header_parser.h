// Reading the PROXY protocol header that a load balancer sends before its client's bytes, in
// the text (v1) and binary (v2) forms that proxy_header.h writes. The bytes come from outside:
// the parser looks at no byte past those it is given, tells the forms apart by their
// signatures, and never decides from bytes that have not come yet. Pure functions; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "proxy/address.h"
#include "proxy/relay/proxy_header.h"

namespace vantor::proxy {

// The longest header the parser accepts: a v2 header whose length field is at its largest.
inline constexpr std::size_t kReceivedHeaderMax = kV2FixedSize + 65535;

// Where the client came from and the address it connected to, as a header tells them.
struct HeaderAddresses {
  Endpoint source;
  Endpoint destination;
  bool operator==(const HeaderAddresses&) const = default;
};

// A whole header.
struct ReceivedHeader {
  HeaderVersion version = HeaderVersion::none;
  // The header's length: the client's own bytes begin right after it.
  std::size_t size = 0;
  // Absent where the sender speaks for itself (a v2 LOCAL header, such as a balancer's health
  // check, v1 UNKNOWN, or a v2 family that is not IP): the connection's own addresses stand.
  std::optional<HeaderAddresses> addresses;
  bool operator==(const ReceivedHeader&) const = default;
};

// The bytes so far begin a header that takes at least `need` bytes in all, more than were given.
struct HeaderIncomplete {
  std::size_t need = 0;
  bool operator==(const HeaderIncomplete&) const = default;
};

enum class HeaderFaultKind {
  missing,    // the first bytes are neither signature
  malformed,  // a rule of the form is broken
  too_long,   // a v1 line that does not end within kV1HeaderMax bytes
};

struct HeaderFault {
  HeaderFaultKind kind = HeaderFaultKind::missing;
  std::string_view why;  // for `malformed`, the rule broken, as a static text
  bool operator==(const HeaderFault&) const = default;
};

using HeaderScan = std::variant<HeaderIncomplete, ReceivedHeader, HeaderFault>;

// What `bytes`, the first bytes of a connection, hold: the start of a header, a whole header,
// or a fault. A whole header or a fault is final: bytes added after those given never change
// it. A v2 header is as long as its length field says, and its TLVs, which nothing here needs,
// are walked only to check that each ends inside it.
HeaderScan scan_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace vantor::proxy

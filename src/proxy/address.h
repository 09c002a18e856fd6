// Socket addresses as text: the form shown in log lines and the numeric form accepted in
// configuration texts. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace vantor::proxy {

using Endpoint = asio::ip::tcp::endpoint;

// "1.2.3.4:80", or an IPv6 address in its RFC 5952 canonical form in brackets, with the zone
// index when it is not zero: "[fe80::1%2]:80". IPv4-mapped addresses end in dotted form.
std::string to_text(const Endpoint& e);

// The address alone, without port or brackets: "1.2.3.4", "fe80::1".
std::string address_text(const asio::ip::address& a);

// Parses a numeric socket address: "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80" (numeric zone
// index only). Nothing when `text` is anything else, host names included.
std::optional<Endpoint> parse_socket_address(std::string_view text);

// Parses an address alone, as numeric socket addresses hold it: dotted IPv4 without leading
// zeros; IPv6 in any RFC 4291 text form, without a zone. Nothing for any other text.
std::optional<asio::ip::address_v4> parse_ipv4_address(std::string_view text);
std::optional<asio::ip::address_v6> parse_ipv6_address(std::string_view text);

// Parses a port number: decimal digits, optionally after one '+', at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace vantor::proxy

/*
 * Looks a key up in a fixed table of keys bound to one protocol and hands back that row's finished
 * error text when the entry has the other protocol, or nothing when the key fits or is not listed.
 */
#include "config/udp_keys.h"

namespace vantor::config {
namespace {

// Kept in one table so that a key added for TCP connections only names itself once.
struct KeyRule {
  std::string_view key;
  // The protocol whose entries accept the key; `text` is the answer for the other one.
  Protocol belongs_to;
  std::string_view text;
};
// Each key has a single row, so the order of the rows does not affect the result.
constexpr KeyRule kKeyRules[] = {
    {"proxy_protocol", Protocol::tcp,
     "`proxy_protocol` is for TCP entries: a UDP entry forwards each datagram as it is, with "
     "nothing before it"},
    {"accept_proxy_protocol", Protocol::tcp,
     "`accept_proxy_protocol` is for TCP entries: a datagram carries no PROXY header"},
    {"connect_timeout", Protocol::tcp,
     "`connect_timeout` is for TCP entries: a UDP entry's upstream socket has no handshake to "
     "wait for"},
    {"health_check", Protocol::tcp,
     "`health_check` is for TCP entries: its checks are TCP connects, which say nothing of a "
     "UDP server; a UDP entry takes an upstream out when it answers with port unreachable "
     "(`max_fails`, `fail_timeout`)"},
    {"idle_timeout", Protocol::tcp,
     "`idle_timeout` is for TCP entries: a UDP entry's sessions end after `udp_timeout` without "
     "a datagram"},
    {"half_close_timeout", Protocol::tcp,
     "`half_close_timeout` is for TCP entries: a datagram has no stream that one side could end"},
    {"tcp_keepalive", Protocol::tcp,
     "`tcp_keepalive` is for TCP entries: a UDP socket has no connection to probe"},
    {"max_connections", Protocol::tcp,
     "`max_connections` is for TCP entries: a UDP entry's sessions are bounded by "
     "`udp_max_sessions`"},
    {"udp_timeout", Protocol::udp,
     "`udp_timeout` is for UDP entries: add `protocol = \"udp\"` to this entry, or remove the "
     "key"},
    {"udp_max_sessions", Protocol::udp,
     "`udp_max_sessions` is for UDP entries: add `protocol = \"udp\"` to this entry, or remove "
     "the key"},
};

}  // namespace

std::optional<std::string> protocol_key_error(Protocol protocol, std::string_view key) {
  for (const KeyRule& rule : kKeyRules) {
    // `udp_timeout` on a TCP entry returns its text; on a UDP entry the protocols are equal and
    // the loop runs out.
    if (rule.key == key && rule.belongs_to != protocol) return std::string(rule.text);
  }
  // Also reached by a key without a row, such as `listen`, which is therefore accepted for both
  // protocols.
  return std::nullopt;
}

}  // namespace vantor::config

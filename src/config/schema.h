// Reads a configuration file's text into `Config`: the TOML document first, then its `proxy`
// entries. Pure function.
#pragma once

#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "config/toml_error.h"

namespace vantor::config {

// Reads `text` by the configuration schema: an optional `proxy` array whose entries are tables
// with the string key `listen`, `connect` (a string or a sequence of upstreams: strings or
// tables of `address`, `weight` and `backup`), the optional `allow`, `deny` (sequences of
// address ranges), `proxy_protocol` ("v1" or "v2"), `balance`, `connect_timeout`,
// `max_fails`, `fail_timeout` and `health_check` (TCP entries), the durations `idle_timeout`,
// `half_close_timeout` and `tcp_keepalive` and the count `max_connections`, `protocol`
// ("tcp" or "udp"), `udp_timeout` and `udp_max_sessions` (UDP entries, whose `connect` is one
// string), or arrays of at least two strings (TCP); other keys are ignored. Keys are read in
// file order and the first problem ends the reading. Every error holds `text` as its document
// and a span.
Result<Config, TomlReadError> read_config(std::string_view text);

}  // namespace vantor::config

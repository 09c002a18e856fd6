#include "config/schema.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "config/schema_parts.h"
#include "config/toml.h"
#include "config/udp_keys.h"

namespace vantor::config {

using toml::Span;
using toml::Value;

namespace {

// A C0 or C1 control character, DEL included, as an escape: `\n`, `\u{1b}`.
void append_control(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      out += fmt::format("\\u{{{:x}}}", cp);
  }
}

}  // namespace

// `s` in double quotes, with escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The byte after this one, or 0 at the end of the text; 0 lies outside the range tested below,
    // so a final 0xC2 is copied as it is.
    unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      append_control(out, c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      append_control(out, next);
      // Skips the second byte, which the escape already covers; it would otherwise be copied alone
      // and leave broken UTF-8.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

// The shortest decimal form that reads back as `x`, without an exponent; ".0" marks a whole
// finite number as a float.
std::string float_text(double x) {
  // These two return early because their texts hold no point and would get ".0" added below.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest, 5e-324, is "0." with 324 decimals. Both fit with a sign.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string text(buf, end);
  // 1000 is printed as "1000" and becomes "1000.0"; negative zero becomes "-0.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// How a type error names the value it found.
std::string found(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v.data)) return "string " + quoted(*s);
  if (auto* i = std::get_if<std::int64_t>(&v.data)) return fmt::format("integer `{}`", *i);
  if (auto* f = std::get_if<double>(&v.data))
    return fmt::format("floating point `{}`", float_text(*f));
  if (auto* b = std::get_if<bool>(&v.data)) return fmt::format("boolean `{}`", *b);
  if (std::holds_alternative<toml::Array>(v.data)) return "sequence";
  // What is left is a table or a date or time value; both are named "map".
  return "map";
}

TomlReadError schema_error(std::string reason, std::optional<Span> span) {
  // The document and the key path stay unset here, since the readers know neither; read_config and
  // under_key supply them.
  return TomlReadError{std::move(reason), std::nullopt, span, {}};
}

TomlReadError invalid_type(const Value& v, std::string_view wanted) {
  return schema_error(fmt::format("invalid type: {}, expected {}", found(v), wanted), v.span);
}

// An error leaving the value under `key`: the key joins the front of its path, and its span
// stands in when the value had none.
TomlReadError under_key(TomlReadError e, const toml::Entry& entry) {
  e.key_path.insert(e.key_path.begin(), entry.key);
  // Only a missing span is filled, so the innermost position wins. In "[proxy.a]" the implied
  // table `proxy` has no span of its own, and the word `proxy` in the header is marked instead.
  if (!e.span) e.span = entry.key_span;
  return e;
}

Result<std::string, TomlReadError> read_string(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v.data)) return *s;
  return Err{invalid_type(v, "a string")};
}

namespace {

// What a range error says was expected instead of `text`.
std::string range_wanted(RangeError e, std::string_view text) {
  switch (e) {
    case RangeError::malformed:
      break;
    case RangeError::prefix_too_long: {
      bool v4 = text.find(':') == std::string_view::npos;
      return fmt::format("a prefix length of at most {} for an {} address", v4 ? 32 : 128,
                         v4 ? "IPv4" : "IPv6");
    }
    case RangeError::zone_not_link_local:
      return "a zone only on a link-local IPv6 range (within fe80::/10)";
    case RangeError::unknown_zone:
      return "a zone that is an interface index or the name of a network interface of this "
             "machine";
  }
  return "an IP address or CIDR range";
}

Result<std::vector<AddressRange>, TomlReadError> read_ranges(const Value& v) {
  auto* array = std::get_if<toml::Array>(&v.data);
  if (array == nullptr) return Err{invalid_type(v, "a sequence")};
  std::vector<AddressRange> ranges;
  for (const Value& item : array->items) {
    auto text = read_string(item);
    if (!text) return Err{std::move(text.error())};
    auto range = parse_range(*text);
    if (range) {
      ranges.push_back(*range);
      continue;
    }
    return Err{schema_error(fmt::format("invalid value: string {}, expected {}", quoted(*text),
                                        range_wanted(range.error(), *text)),
                            item.span)};
  }
  return ranges;
}

Result<ProxyProtocol, TomlReadError> read_proxy_protocol(const Value& v) {
  auto text = read_string(v);
  if (!text) return Err{std::move(text.error())};
  if (*text == "v1") return ProxyProtocol::v1;
  if (*text == "v2") return ProxyProtocol::v2;
  return Err{schema_error(
      fmt::format("invalid value: string {}, expected `v1` or `v2`", quoted(*text)), v.span)};
}

Result<Protocol, TomlReadError> read_protocol(const Value& v) {
  auto text = read_string(v);
  if (!text) return Err{std::move(text.error())};
  if (*text == "tcp") return Protocol::tcp;
  if (*text == "udp") return Protocol::udp;
  return Err{schema_error(
      fmt::format("invalid value: string {}, expected `tcp` or `udp`", quoted(*text)), v.span)};
}

Result<std::chrono::milliseconds, TomlReadError> read_udp_timeout(const Value& v) {
  return read_duration(v, std::chrono::milliseconds(1), kLongestUdpTimeout);
}

Result<std::uint32_t, TomlReadError> read_udp_max_sessions(const Value& v) {
  auto* n = std::get_if<std::int64_t>(&v.data);
  if (n == nullptr) return Err{invalid_type(v, "an integer")};
  if (*n >= 1 && *n <= kMaxUdpSessions) return static_cast<std::uint32_t>(*n);
  return Err{schema_error(
      fmt::format("invalid value: integer `{}`, expected a number of sessions from 1 to {}", *n,
                  kMaxUdpSessions),
      v.span)};
}

// Reads an entry's `protocol` and `udp_` keys into `proxy`; false for any other key.
Result<bool, TomlReadError> read_protocol_option(const toml::Entry& e, Proxy& proxy) {
  if (e.key == "protocol") {
    auto protocol = read_protocol(e.value);
    if (!protocol) return Err{std::move(protocol.error())};
    proxy.protocol = *protocol;
  } else if (e.key == "udp_timeout") {
    auto timeout = read_udp_timeout(e.value);
    if (!timeout) return Err{std::move(timeout.error())};
    proxy.udp_timeout = *timeout;
  } else if (e.key == "udp_max_sessions") {
    auto limit = read_udp_max_sessions(e.value);
    if (!limit) return Err{std::move(limit.error())};
    proxy.udp_max_sessions = *limit;
  } else {
    return false;
  }
  return true;
}

// The first key of `table` that belongs to the other protocol than the entry's: only known once
// every key has been read, since `protocol` may come last.
Result<void, TomlReadError> check_protocol_keys(const toml::Table& table, Protocol protocol) {
  for (const toml::Entry& e : table.entries()) {
    if (auto text = protocol_key_error(protocol, e.key)) {
      return Err{under_key(schema_error(std::move(*text), e.key_span), e)};
    }
  }
  return {};
}

// Reads one of an entry's optional keys into `proxy`; other keys are ignored.
Result<void, TomlReadError> read_option(const toml::Entry& e, Proxy& proxy) {
  auto protocol_key = read_protocol_option(e, proxy);
  if (!protocol_key) return Err{std::move(protocol_key.error())};
  if (*protocol_key) return {};
  if (e.key == "allow" || e.key == "deny") {
    auto ranges = read_ranges(e.value);
    if (!ranges) return Err{std::move(ranges.error())};
    if (e.key == "allow") proxy.allow = std::move(*ranges);
    if (e.key == "deny") proxy.deny = std::move(*ranges);
  } else if (e.key == "accept_proxy_protocol") {
    auto ranges = read_ranges(e.value);
    if (!ranges) return Err{std::move(ranges.error())};
    proxy.accept_proxy_protocol = std::move(*ranges);
  } else if (e.key == "proxy_protocol") {
    auto version = read_proxy_protocol(e.value);
    if (!version) return Err{std::move(version.error())};
    proxy.proxy_protocol = *version;
  } else if (is_upstream_option(e.key)) {
    return read_upstream_option(e, proxy);
  } else if (is_limit_option(e.key)) {
    return read_limit_option(e, proxy.limits);
  }
  return {};
}

// An entry written as a table: `listen` and `connect`, the optional keys, and keys that are
// ignored.
Result<Proxy, TomlReadError> read_entry_table(const toml::Table& table, std::optional<Span> span) {
  std::optional<std::string> listen;
  bool has_connect = false;
  Proxy proxy;
  for (const toml::Entry& e : table.entries()) {
    if (e.key == "connect") {
      auto read = read_connect(e.value, proxy);
      if (!read) return Err{under_key(std::move(read.error()), e)};
      has_connect = true;
      continue;
    }
    if (e.key != "listen") {
      auto read = read_option(e, proxy);
      if (!read) return Err{under_key(std::move(read.error()), e)};
      continue;
    }
    auto text = read_string(e.value);
    if (!text) return Err{under_key(std::move(text.error()), e)};
    listen = std::move(*text);
  }
  if (!listen) return Err{schema_error("missing field `listen`", span)};
  if (!has_connect) return Err{schema_error("missing field `connect`", span)};
  auto keys = check_protocol_keys(table, proxy.protocol);
  if (!keys) return Err{std::move(keys.error())};
  proxy.listen = std::move(*listen);
  return proxy;
}

// An entry written as an array: `listen` and `connect` first, further elements ignored.
Result<Proxy, TomlReadError> read_entry_array(const toml::Array& array, std::optional<Span> span) {
  std::string fields[2];
  for (std::size_t i = 0; i < 2; ++i) {
    if (i == array.items.size()) {
      return Err{schema_error(
          fmt::format("invalid length {}, expected struct Proxy with 2 elements", i), span)};
    }
    auto text = read_string(array.items[i]);
    if (!text) return Err{std::move(text.error())};
    fields[i] = std::move(*text);
  }
  Proxy proxy;
  proxy.listen = std::move(fields[0]);
  proxy.connect = std::move(fields[1]);
  proxy.upstreams = {Upstream{proxy.connect}};
  return proxy;
}

Result<Proxy, TomlReadError> read_entry(const Value& v) {
  // The span of the whole entry goes along because a missing field or a short array has no value
  // of its own to point at.
  if (auto* table = std::get_if<toml::Table>(&v.data)) return read_entry_table(*table, v.span);
  if (auto* array = std::get_if<toml::Array>(&v.data)) return read_entry_array(*array, v.span);
  return Err{invalid_type(v, "struct Proxy")};
}

Result<std::vector<Proxy>, TomlReadError> read_proxy_list(const Value& v) {
  auto* array = std::get_if<toml::Array>(&v.data);
  if (array == nullptr) return Err{invalid_type(v, "a sequence")};
  std::vector<Proxy> list;
  list.reserve(array->items.size());
  for (const Value& item : array->items) {
    auto entry = read_entry(item);
    if (!entry) return Err{std::move(entry.error())};
    list.push_back(std::move(*entry));
  }
  return list;
}

// The `[metrics]` table: `listen`, the optional `allow` and `deny`, and keys that are ignored.
Result<Metrics, TomlReadError> read_metrics(const Value& v) {
  auto* table = std::get_if<toml::Table>(&v.data);
  if (table == nullptr) return Err{invalid_type(v, "struct Metrics")};
  std::optional<std::string> listen;
  Metrics metrics;
  for (const toml::Entry& e : table->entries()) {
    if (e.key == "listen") {
      auto text = read_string(e.value);
      if (!text) return Err{under_key(std::move(text.error()), e)};
      listen = std::move(*text);
    } else if (e.key == "allow" || e.key == "deny") {
      auto ranges = read_ranges(e.value);
      if (!ranges) return Err{under_key(std::move(ranges.error()), e)};
      if (e.key == "allow") metrics.allow = std::move(*ranges);
      if (e.key == "deny") metrics.deny = std::move(*ranges);
    }
  }
  if (!listen) return Err{schema_error("missing field `listen`", v.span)};
  metrics.listen = std::move(*listen);
  return metrics;
}

Result<Config, TomlReadError> read_document(const toml::Table& root) {
  Config config;
  for (const toml::Entry& e : root.entries()) {
    if (e.key == "metrics") {
      auto metrics = read_metrics(e.value);
      if (!metrics) return Err{under_key(std::move(metrics.error()), e)};
      config.metrics = std::move(*metrics);
      continue;
    }
    if (e.key != "proxy") continue;
    auto list = read_proxy_list(e.value);
    if (!list) return Err{under_key(std::move(list.error()), e)};
    config.proxy = std::move(*list);
  }
  return config;
}

}  // namespace

Result<Config, TomlReadError> read_config(std::string_view text) {
  auto doc = toml::parse(text);
  // A syntax error is passed on unchanged; the schema has not been looked at yet.
  if (!doc) return Err{std::move(doc.error())};
  auto config = read_document(*doc);
  if (!config) {
    // The text is copied only on failure, so a file that loads costs no second copy. display()
    // needs it to quote the line.
    config.error().document = std::string(text);
    return Err{std::move(config.error())};
  }
  return config;
}

}  // namespace vantor::config

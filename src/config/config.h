// The configuration file: where it is found, how it is read, what it holds. Used at start-up,
// and by each reload, from the main sequence's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/address_range.h"
#include "config/toml_error.h"
#include "report/failure.h"

namespace vantor::config {

// The PROXY protocol header an entry sends its upstream, if any.
enum class ProxyProtocol { none, v1, v2 };

// A duration as the file writes it: its length, and its text for log lines.
struct Duration {
  std::chrono::milliseconds length{0};
  std::string text;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// What an entry allows its connections: each absent key leaves it unbounded, as without it.
struct Limits {
  std::optional<Duration> idle_timeout;         // no byte either way for this long: closed
  std::optional<Duration> half_close_timeout;   // one side ended, the other quiet this long
  std::optional<Duration> tcp_keepalive;        // the system's probes, first after this long
  std::optional<std::int64_t> max_connections;  // live connections the entry holds at most
  friend bool operator==(const Limits&, const Limits&) = default;
};

// What an entry forwards: TCP connections, or UDP datagrams in sessions per client.
enum class Protocol { tcp, udp };

// How an entry with several upstreams picks the one for a client.
enum class Balance { first, round_robin, least_connections, client_address };

// One upstream of an entry: its address text as written, its share of the clients and whether
// it serves only while no other upstream is up.
struct Upstream {
  std::string address;
  int weight = 1;
  bool backup = false;
  friend bool operator==(const Upstream&, const Upstream&) = default;
};

// Active checks of an entry's upstreams: a connect every `interval`, a pass when it is made
// within `timeout`; `fall` failures in a row take an upstream out, `rise` passes bring it back.
struct HealthCheck {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds timeout{1000};
  int rise = 2;
  int fall = 3;
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

// One forwarding entry, texts exactly as written in the file. The optional keys keep their
// meaning when absent: every client is served and nothing is sent before its bytes.
struct Proxy {
  std::string listen;
  // The `connect` text for log lines: as written when it is a string, else the upstreams'
  // addresses joined by ", ".
  std::string connect;
  std::optional<std::vector<AddressRange>> allow;
  std::vector<AddressRange> deny;
  ProxyProtocol proxy_protocol = ProxyProtocol::none;
  // The upstreams in file order, at least one; a `connect` string is one of weight 1.
  std::vector<Upstream> upstreams;
  Balance balance = Balance::round_robin;
  // Absent: each connect takes as long as the system lets it.
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_fails = 1;  // 0: connect failures never take an upstream out
  std::chrono::milliseconds fail_timeout{10000};
  std::optional<HealthCheck> health_check;
  Limits limits;
  // The `udp_` keys are read only on UDP entries; elsewhere they keep their defaults.
  Protocol protocol = Protocol::tcp;
  std::chrono::milliseconds udp_timeout{60'000};
  std::uint32_t udp_max_sessions = 10'000;
  // The load balancers whose connections begin with a PROXY header; absent: none do.
  std::optional<std::vector<AddressRange>> accept_proxy_protocol;
};

// The metrics endpoint: where it listens and which clients it serves, by the rules of an
// entry's `allow` and `deny`.
struct Metrics {
  std::string listen;
  std::optional<std::vector<AddressRange>> allow;
  std::vector<AddressRange> deny;
};

// The parsed file. An absent `proxy` key and an empty list are different values.
struct Config {
  std::optional<std::vector<Proxy>> proxy;
  std::optional<Metrics> metrics;  // absent: no metrics endpoint
};

struct ConfigPathNotFound {};
struct Io {
  std::string path;    // the path that was tried
  std::string source;  // the system error's text, or that the bytes are not UTF-8
};
struct Parse {
  std::string path;      // the path that was read
  TomlReadError source;  // holds the whole file text, to quote the offending line
};
using Error = std::variant<ConfigPathNotFound, Io, Parse>;

// The default configuration path ($VANTOR_CONFIG as it stands, else the profile folder's
// .config/vantor.toml), logging at DEBUG how it was found; nothing when none can be made.
std::optional<std::string> get_config_path();

// The path that load() reads: `config_path`, or the default path when it is absent. The default
// path is always looked up (and logged) first, but only its absence when no path was given is
// an error.
Result<std::string, Error> find_path(std::optional<std::string> config_path);

// Reads the whole file at `path`, which must be UTF-8, and then its TOML.
Result<Config, Error> load_file(const std::string& path);

// Loads the configuration from `config_path`, or from the default path when it is absent.
// The default path is always looked up (and logged) first, but only its absence when no path
// was given is an error. Reads the whole file, which must be UTF-8, and then its TOML.
Result<Config, Error> load(std::optional<std::string> config_path);

// The failure value that reports `e`: message, cause and help text.
report::Failure to_failure(const Error& e);

}  // namespace vantor::config

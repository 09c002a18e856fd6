// How an entry with several upstreams picks the one for a client: the rules alone, over what
// the caller knows of each upstream at that moment (up or out, live connections). Plain value;
// not synchronised (the group that owns one guards it).
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantor::proxy {

enum class Balance { first, round_robin, least_connections, client_address };

// Upstreams a chooser tells apart: those tried for one client fit one 64-bit word.
inline constexpr std::size_t kMaxUpstreams = 64;

struct ChoiceMember {
  int weight = 1;  // 1..1000
  bool backup = false;
  std::uint64_t key = 0;  // hash_key() of the upstream's address: its place for client_address
};

// What the caller knows of the upstreams as it asks: bit i of `up` is upstream i being up,
// `live` its live connections; `tried` the upstreams this client was tried on already.
struct ChoiceState {
  std::uint64_t tried = 0;
  std::uint64_t up = 0;
  std::span<const int> live;
  std::uint64_t client = 0;  // hash_client() of the client's address
};

class Chooser {
 public:
  Chooser(Balance balance, std::vector<ChoiceMember> members);

  // The upstream to try next, among those not tried yet: the up ones that are no backup,
  // else up backups, else (fail open) those that are out, backups last; nothing when every one
  // was tried. Within that group the rule of the balance decides.
  std::optional<std::size_t> choose(const ChoiceState& state);

  std::size_t size() const { return members_.size(); }

 private:
  std::size_t round_robin(std::uint64_t among);
  std::size_t least_connections(std::uint64_t among, std::span<const int> live);
  std::size_t highest_score(std::uint64_t among, std::uint64_t client) const;

  Balance balance_;
  std::vector<ChoiceMember> members_;
  std::vector<std::int64_t> current_;  // smooth weighted round robin's running weights
};

// The hash of an upstream's address text that places it for client_address.
std::uint64_t hash_key(std::string_view address);
// The hash of a client's IP address (not its port); an IPv4-mapped IPv6 address hashes as the
// IPv4 address it carries.
std::uint64_t hash_client(const asio::ip::address& client);

}  // namespace vantor::proxy

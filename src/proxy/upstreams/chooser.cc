#include "proxy/upstreams/chooser.h"

#include <bit>
#include <cmath>

namespace vantor::proxy {
namespace {

// The finaliser of SplitMix64: every input bit moves about half of the output bits.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t fnv1a(const unsigned char* data, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
  return h;
}

std::uint64_t bits_of(std::size_t n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

}  // namespace

Chooser::Chooser(Balance balance, std::vector<ChoiceMember> members)
    : balance_(balance), members_(std::move(members)), current_(members_.size(), 0) {}

std::optional<std::size_t> Chooser::choose(const ChoiceState& s) {
  const std::uint64_t left = bits_of(members_.size()) & ~s.tried;
  if (left == 0) return std::nullopt;
  std::uint64_t backups = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].backup) backups |= 1ULL << i;
  }
  std::uint64_t among = 0;
  for (std::uint64_t group : {s.up & ~backups, s.up & backups, ~s.up & ~backups, ~s.up & backups}) {
    among = left & group;
    if (among != 0) break;
  }
  switch (balance_) {
    case Balance::first:
      return static_cast<std::size_t>(std::countr_zero(among));
    case Balance::round_robin:
      return round_robin(among);
    case Balance::least_connections:
      return least_connections(among, s.live);
    case Balance::client_address:
      return highest_score(among, s.client);
  }
  return std::nullopt;
}

// Smooth weighted round robin: each member gains its weight, the one ahead is picked and
// falls back by the total, so that 5:1:1 comes as a a b a c a a, not in runs.
std::size_t Chooser::round_robin(std::uint64_t among) {
  std::int64_t total = 0;
  std::optional<std::size_t> best;
  for (std::uint64_t m = among; m != 0; m &= m - 1) {
    auto i = static_cast<std::size_t>(std::countr_zero(m));
    current_[i] += members_[i].weight;
    total += members_[i].weight;
    if (!best || current_[i] > current_[*best]) best = i;
  }
  current_[*best] -= total;
  return *best;
}

// Fewest live connections for the weight (live_a / weight_a < live_b / weight_b), the ties
// taken in round-robin order among themselves.
std::size_t Chooser::least_connections(std::uint64_t among, std::span<const int> live) {
  std::uint64_t tied = 0;
  std::optional<std::size_t> best;
  for (std::uint64_t m = among; m != 0; m &= m - 1) {
    auto i = static_cast<std::size_t>(std::countr_zero(m));
    if (!best) {
      best = i;
      tied = 1ULL << i;
      continue;
    }
    const std::int64_t mine = std::int64_t{live[i]} * members_[*best].weight;
    const std::int64_t theirs = std::int64_t{live[*best]} * members_[i].weight;
    if (mine < theirs) {
      best = i;
      tied = 1ULL << i;
    } else if (mine == theirs) {
      tied |= 1ULL << i;
    }
  }
  return std::popcount(tied) == 1 ? *best : round_robin(tied);
}

// Weighted rendezvous hashing: every member scores weight / -ln(u), u uniform in (0, 1) from
// the client and the member together, and the highest score wins. A member that leaves takes
// only its own clients with it; the others keep theirs.
std::size_t Chooser::highest_score(std::uint64_t among, std::uint64_t client) const {
  std::optional<std::size_t> best;
  double best_score = 0;
  for (std::uint64_t m = among; m != 0; m &= m - 1) {
    auto i = static_cast<std::size_t>(std::countr_zero(m));
    const std::uint64_t h = mix(client ^ members_[i].key);
    const double u = (static_cast<double>(h >> 11) + 0.5) * 0x1.0p-53;
    const double score = members_[i].weight / -std::log(u);
    if (!best || score > best_score) best = i, best_score = score;
  }
  return *best;
}

std::uint64_t hash_key(std::string_view address) {
  return mix(fnv1a(reinterpret_cast<const unsigned char*>(address.data()), address.size()));
}

std::uint64_t hash_client(const asio::ip::address& client) {
  asio::ip::address a = client;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    return mix(fnv1a(bytes.data(), bytes.size()));
  }
  auto bytes = a.to_v6().to_bytes();
  return mix(fnv1a(bytes.data(), bytes.size()) ^ 0x6);
}

}  // namespace vantor::proxy

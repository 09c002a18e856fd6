// The sessions of one UDP listening socket, by client address and port, in the order of their
// last datagram: what ends idle sessions and makes room at the limit. A plain container of the
// thread that owns the socket; it does no I/O and reads no clock (the caller passes `now`).
// Adding a session allocates; finding and touching one does not.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vantor::proxy::udp {

using Clock = std::chrono::steady_clock;
using ClientAddress = asio::ip::udp::endpoint;

// Hashes the address bytes, scope and port of a client.
struct ClientAddressHash {
  std::size_t operator()(const ClientAddress& a) const noexcept {
    std::size_t h = std::hash<unsigned short>{}(a.port());
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (a.address().is_v4()) {
      mix(a.address().to_v4().to_uint());
    } else {
      auto bytes = a.address().to_v6().to_bytes();
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        mix(std::hash<std::uint64_t>{}(word));
      }
      mix(a.address().to_v6().scope_id());
    }
    return h;
  }
};

template <class Session>
class SessionTable {
 public:
  struct Entry {
    ClientAddress client;
    Clock::time_point last;
    Session session;
  };
  // Stays valid until its entry is taken out.
  using Handle = typename std::list<Entry>::iterator;

  // A table that holds at most `limit` sessions (at least 1).
  explicit SessionTable(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  std::size_t size() const { return map_.size(); }
  bool full() const { return map_.size() >= limit_; }

  // The session of `client`, if it has one.
  std::optional<Handle> find(const ClientAddress& client) {
    auto it = map_.find(client);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Adds the session of `client`, which has none, as the one most recently active. Call only
  // when the table is not full: make room with oldest() and take() first.
  Handle add(const ClientAddress& client, Session session, Clock::time_point now) {
    order_.push_back(Entry{client, now, std::move(session)});
    auto handle = std::prev(order_.end());
    map_.emplace(client, handle);
    return handle;
  }

  // A datagram of the session went one way or the other at `now`: it is now the most recently
  // active. Allocates nothing.
  void touch(Handle h, Clock::time_point now) {
    h->last = now;
    order_.splice(order_.end(), order_, h);
  }

  // The session idle the longest, which goes first at the limit; nothing when empty.
  std::optional<Handle> oldest() {
    if (order_.empty()) return std::nullopt;
    return order_.begin();
  }

  // The session idle the longest if it has been idle `timeout` or more at `now`.
  std::optional<Handle> expired(Clock::time_point now, Clock::duration timeout) {
    if (order_.empty() || now - order_.front().last < timeout) return std::nullopt;
    return order_.begin();
  }

  // When the session idle the longest reaches `timeout`, if there is any.
  std::optional<Clock::time_point> next_expiry(Clock::duration timeout) const {
    if (order_.empty()) return std::nullopt;
    return order_.front().last + timeout;
  }

  // Takes the session out of the table and gives it to the caller.
  Session take(Handle h) {
    Session session = std::move(h->session);
    map_.erase(h->client);
    order_.erase(h);
    return session;
  }

 private:
  std::size_t limit_;
  std::list<Entry> order_;  // least recently active first
  std::unordered_map<ClientAddress, Handle, ClientAddressHash> map_;
};

}  // namespace vantor::proxy::udp

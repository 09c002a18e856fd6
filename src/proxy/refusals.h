// The clients a forwarder refused, counted by reason. A forwarder's counts live as long as it
// does, across reloads that change what it serves; every connection of it may add to them, from
// any worker thread, and anyone may read them at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantor::proxy {

// Why a client was closed before anything was relayed for it.
enum class Refusal {
  denied,            // the allow and deny lists do not serve it
  unlisted_sender,   // behind a balancer: its address is not one accept_proxy_protocol lists
  header_missing,    // behind a balancer: its first bytes are not a PROXY header
  header_malformed,  // behind a balancer: its PROXY header breaks a rule of its form
  header_too_long,   // behind a balancer: a v1 PROXY header past 107 bytes
  header_truncated,  // behind a balancer: it ended or failed before its PROXY header was whole
  header_late,       // behind a balancer: its PROXY header was not whole within 3 s
};

inline constexpr std::size_t kRefusalKinds = 7;

// The reason as the metrics' label value: "policy" (the allow and deny lists, as for any entry),
// "unlisted_sender", "proxy_header_missing", "proxy_header_malformed", ...
std::string_view refusal_name(Refusal r);

class RefusalCounts {
 public:
  // Lock-free; one relaxed increment a refused client.
  void add(Refusal r) { counts_[index(r)].fetch_add(1, std::memory_order_relaxed); }
  // The clients refused for `r` so far.
  std::uint64_t count(Refusal r) const { return counts_[index(r)].load(std::memory_order_relaxed); }

 private:
  static std::size_t index(Refusal r) { return static_cast<std::size_t>(r); }
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> counts_{};
};

}  // namespace vantor::proxy

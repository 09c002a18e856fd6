/*
 * Turns two lists of entries into an ordered list of steps by pairing them in two passes and
 * marking what is left over. A running index is claimed at most once through `paired`, and each
 * wanted index fills one slot of `for_wanted`, so the plan can be read off these two tables at the
 * end. The check for listening sockets comes last and rewrites a slot without releasing its pair.
 */
#include "main/reload_plan.h"

#include <algorithm>
#include <optional>

namespace vantor::main {
namespace {

bool same_ranges(const std::vector<config::AddressRange>& a,
                 const std::vector<config::AddressRange>& b) {
  // The four-iterator form compares lengths too, so a list that is only the beginning of the other
  // is not equal. The same ranges in another order also count as different.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.address == y.address && x.prefix == y.prefix;
  });
}

// The first running entry not yet paired that `alike` accepts for `entry`.
template <class Alike>
std::optional<std::size_t> first_unpaired(const std::vector<config::Proxy>& running,
                                          const std::vector<bool>& paired,
                                          const config::Proxy& entry, Alike alike) {
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (!paired[i] && alike(running[i], entry)) return i;
  }
  return std::nullopt;
}

// Whether a running entry can take `b`'s new clients: same listen text, same protocol, and for
// UDP the same session limits, which its socket's table was made with.
bool same_socket(const config::Proxy& a, const config::Proxy& b) {
  return a.listen == b.listen && a.protocol == b.protocol && a.udp_timeout == b.udp_timeout &&
         a.udp_max_sessions == b.udp_max_sessions;
}

}  // namespace

bool same_entry(const config::Proxy& a, const config::Proxy& b) {
  if (!same_socket(a, b) || a.connect != b.connect || a.proxy_protocol != b.proxy_protocol ||
      a.limits != b.limits) {
    return false;
  }
  if (a.upstreams != b.upstreams || a.balance != b.balance ||
      a.connect_timeout != b.connect_timeout || a.max_fails != b.max_fails ||
      a.fail_timeout != b.fail_timeout || a.health_check != b.health_check) {
    return false;
  }
  if (a.allow.has_value() != b.allow.has_value()) return false;
  // The line above leaves both lists present or both absent, so `b`'s can be dereferenced here.
  if (a.allow && !same_ranges(*a.allow, *b.allow)) return false;
  if (a.accept_proxy_protocol.has_value() != b.accept_proxy_protocol.has_value()) return false;
  if (a.accept_proxy_protocol && !same_ranges(*a.accept_proxy_protocol, *b.accept_proxy_protocol)) {
    return false;
  }
  return same_ranges(a.deny, b.deny);
}

std::vector<PlanStep> plan_reload(const std::vector<config::Proxy>& running,
                                  const std::vector<bool>& listening,
                                  const std::vector<config::Proxy>& wanted) {
  std::vector<bool> paired(running.size(), false);
  std::vector<std::optional<PlanStep>> for_wanted(wanted.size());
  // Exact matches are claimed for the whole file before any looser match. With running {L to x, L
  // to y} and wanted {L to y}, a single pass by listen text would change index 0; this keeps index
  // 1 and leaves index 0 to be stopped.
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    if (auto r = first_unpaired(running, paired, wanted[w], same_entry)) {
      paired[*r] = true;
      for_wanted[w] = PlanStep{EntryChange::kept, *r, w};
    }
  }
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    if (for_wanted[w]) continue;
    // A pair found here differs in some key, since an equal unpaired entry would have been taken
    // by the first pass.
    if (auto r = first_unpaired(running, paired, wanted[w], same_socket)) {
      paired[*r] = true;
      for_wanted[w] = PlanStep{EntryChange::changed, *r, w};
    } else {
      for_wanted[w] = PlanStep{EntryChange::started, 0, w};
    }
  }
  std::vector<PlanStep> steps;
  for (std::size_t r = 0; r < running.size(); ++r) {
    if (!paired[r]) steps.push_back(PlanStep{EntryChange::stopped, r, 0});
  }
  for (auto& step : for_wanted) {
    // Both passes together have filled every slot, so the dereference holds. When the pair becomes
    // a start, its running entry stays marked as paired, so no stop is planned for it.
    if (step->change != EntryChange::started && !listening[step->running]) {
      step = PlanStep{EntryChange::started, 0, step->wanted};
    }
    steps.push_back(*step);
  }
  return steps;
}

}  // namespace vantor::main

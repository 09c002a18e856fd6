/*
 * Checks the reload plan by running tables of before-and-after entry lists through plan_reload and
 * comparing the whole list of steps, order included. Small builders copy a base entry and alter
 * one aspect of it, so that a row shows which key decides its outcome. One test takes all running
 * entries as listening, the next varies that per entry, and the last alters upstream settings one
 * row at a time and asks same_entry as well. Each row's name is printed with its failure.
 */
#include "main/reload_plan.h"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vantor::main {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in PlanStep's own
// namespace; inside the unnamed namespace below it would not be found, and failures would not show
// steps in this form.
void PrintTo(const PlanStep& s, std::ostream* out) {
  // Indexed by the enumerator's value, so the names must stay in the order in which EntryChange
  // declares them.
  static const char* const kNames[] = {"kept", "changed", "stopped", "started"};
  *out << "{" << kNames[static_cast<int>(s.change)] << ", " << s.running << ", " << s.wanted << "}";
}

namespace {

using enum EntryChange;

// Fills `connect` and the single upstream from one text. same_entry compares both, so two entries
// built with different targets differ in both keys.
config::Proxy entry(std::string listen, std::string connect) {
  config::Proxy p;
  p.listen = std::move(listen);
  // The upstream takes its copy of the text before the next line moves it away; in the other order
  // it would be built from a moved-from string.
  p.upstreams = {config::Upstream{connect}};
  p.connect = std::move(connect);
  return p;
}

// Replaces the whole list with one range, so a second call on the same entry would not add to the
// first.
config::Proxy with_allow(config::Proxy p, const char* address, unsigned prefix) {
  p.allow = std::vector<config::AddressRange>{{asio::ip::make_address(address), prefix}};
  return p;
}

// Appends, unlike with_allow: the deny list is a plain vector, with no difference between absent
// and empty.
config::Proxy with_deny(config::Proxy p, const char* address, unsigned prefix) {
  p.deny.push_back({asio::ip::make_address(address), prefix});
  return p;
}

config::Proxy with_header(config::Proxy p, config::ProxyProtocol v) {
  p.proxy_protocol = v;
  return p;
}

// The length is two hours whatever `text` says, so entries built with "2h" and "120m" differ in
// their text alone.
config::Proxy with_idle(config::Proxy p, const char* text) {
  p.limits.idle_timeout = config::Duration{std::chrono::hours(2), text};
  return p;
}

config::Proxy with_max(config::Proxy p, std::int64_t n) {
  p.limits.max_connections = n;
  return p;
}

// The defaults give every plain as_udp() entry the same session limits, so two of them can share a
// socket; passing another time-out or session count is what makes same_socket refuse the pair.
config::Proxy as_udp(config::Proxy p, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                     std::uint32_t max_sessions = 10'000) {
  p.protocol = config::Protocol::udp;
  p.udp_timeout = timeout;
  p.udp_max_sessions = max_sessions;
  return p;
}

// An empty `ranges` still makes the list present, which is how a row can set "from none" against
// an entry without the key.
config::Proxy with_balancers(config::Proxy p, std::vector<config::AddressRange> ranges) {
  p.accept_proxy_protocol = std::move(ranges);
  return p;
}

// One row: the entries before and after, and the exact plan expected. In a step the first number
// is the running index and the second the wanted index, with 0 for one that does not apply.
struct Case {
  const char* name;
  std::vector<config::Proxy> running;
  std::vector<config::Proxy> wanted;
  std::vector<PlanStep> steps;
};

TEST(ReloadPlan, PairsEntriesByTheirTexts) {
  // The four letters have different listen texts, so they never pair with each other; b2 shares
  // b's listen text but not its target, so the two can pair only as changed.
  const auto a = entry("127.0.0.1:1001", "127.0.0.1:2001");
  const auto b = entry("127.0.0.1:1002", "127.0.0.1:2002");
  const auto b2 = entry("127.0.0.1:1002", "127.0.0.1:3002");
  const auto c = entry("127.0.0.1:1003", "127.0.0.1:2003");
  const auto d = entry("127.0.0.1:1004", "127.0.0.1:2004");
  // The same address written another way is another entry: texts are compared as written.
  const auto a_by_name = entry("localhost:1001", "127.0.0.1:2001");
  const config::AddressRange ten{asio::ip::make_address("10.0.0.0"), 8};
  const config::AddressRange ten16{asio::ip::make_address("10.0.0.0"), 16};
  // In the row "removed, changed, kept and added", c matches exactly and pairs running 2 with
  // wanted 1. Then b2 finds b by its listen text, pairing running 1 with wanted 0, and d finds
  // nothing, so it starts. Entry a is left unpaired, and its stop goes ahead of the three steps
  // for the file's entries.
  const std::vector<Case> cases = {
      {"nothing before or after", {}, {}, {}},
      {"the same file", {a, b}, {a, b}, {{kept, 0, 0}, {kept, 1, 1}}},
      {"entries moved around", {a, b, c}, {c, a, b}, {{kept, 2, 0}, {kept, 0, 1}, {kept, 1, 2}}},
      {"all started", {}, {a, b}, {{started, 0, 0}, {started, 0, 1}}},
      {"all stopped", {a, b}, {}, {{stopped, 0, 0}, {stopped, 1, 0}}},
      {"removed, changed, kept and added",
       {a, b, c},
       {b2, c, d},
       {{stopped, 0, 0}, {changed, 1, 0}, {kept, 2, 1}, {started, 0, 2}}},
      {"a listen text written differently", {a}, {a_by_name}, {{stopped, 0, 0}, {started, 0, 0}}},
      {"a new allow list", {a}, {with_allow(a, "10.0.0.0", 8)}, {{changed, 0, 0}}},
      {"another allow list",
       {with_allow(a, "10.0.0.0", 8)},
       {with_allow(a, "10.0.0.0", 16)},
       {{changed, 0, 0}}},
      {"the same allow list",
       {with_allow(a, "10.0.0.0", 8)},
       {with_allow(a, "10.0.0.0", 8)},
       {{kept, 0, 0}}},
      {"an empty allow list is not an absent one",
       {a},
       {[&] {
         // emplace() with no arguments makes the list present but empty, so only the has_value()
         // comparison can tell this entry from `a`.
         auto p = a;
         p.allow.emplace();
         return p;
       }()},
       {{changed, 0, 0}}},
      {"a new deny list", {a}, {with_deny(a, "::1", 128)}, {{changed, 0, 0}}},
      {"a new PROXY header", {a}, {with_header(a, config::ProxyProtocol::v2)}, {{changed, 0, 0}}},
      {"a new idle time-out", {a}, {with_idle(a, "2h")}, {{changed, 0, 0}}},
      {"the same idle time-out", {with_idle(a, "2h")}, {with_idle(a, "2h")}, {{kept, 0, 0}}},
      {"the same time-out written another way",
       {with_idle(a, "2h")},
       {with_idle(a, "120m")},
       {{changed, 0, 0}}},
      {"a new connection limit", {a}, {with_max(a, 3)}, {{changed, 0, 0}}},
      {"PROXY headers accepted", {a}, {with_balancers(a, {ten})}, {{changed, 0, 0}}},
      {"PROXY headers from others", {with_balancers(a, {ten})}, {with_balancers(a, {ten16})},
       {{changed, 0, 0}}},
      {"PROXY headers from none is not from any",
       {with_balancers(a, {})},
       {a},
       {{changed, 0, 0}}},
      {"PROXY headers from the same", {with_balancers(a, {ten})}, {with_balancers(a, {ten})},
       {{kept, 0, 0}}},
      // Repeated listen texts (only the first could bind) pair up in their order.
      {"a repeated listen text, both kept",
       {a, entry(a.listen, "x:1")},
       {a, entry(a.listen, "x:1")},
       {{kept, 0, 0}, {kept, 1, 1}}},
      {"a repeated listen text, the second changed",
       {a, entry(a.listen, "x:1")},
       {a, entry(a.listen, "x:2")},
       {{kept, 0, 0}, {changed, 1, 1}}},
      {"a repeated listen text, the first removed",
       {a, entry(a.listen, "x:1")},
       {entry(a.listen, "x:1")},
       {{stopped, 0, 0}, {kept, 1, 0}}},
      {"an exact match wins over an earlier same listen",
       {entry(a.listen, "x:1"), a},
       {a},
       {{stopped, 0, 0}, {kept, 1, 0}}},
      {"one listen text more", {a}, {a, entry(a.listen, "x:1")}, {{kept, 0, 0}, {started, 0, 1}}},
      // TCP and UDP entries on one listen text hold different sockets, which never pair.
      {"a UDP entry beside its TCP twin", {a}, {a, as_udp(a)}, {{kept, 0, 0}, {started, 0, 1}}},
      {"a TCP entry made UDP", {a}, {as_udp(a)}, {{stopped, 0, 0}, {started, 0, 0}}},
      {"a UDP entry kept", {as_udp(a)}, {as_udp(a)}, {{kept, 0, 0}}},
      {"a UDP entry to another upstream",
       {as_udp(a)},
       {as_udp(entry(a.listen, "x:1"))},
       {{changed, 0, 0}}},
      // Its socket's table was made with the old limits: a new one starts with the new ones.
      {"a UDP entry with a new time-out",
       {as_udp(a)},
       {as_udp(a, std::chrono::seconds(5))},
       {{stopped, 0, 0}, {started, 0, 0}}},
      {"a UDP entry with a new session limit",
       {as_udp(a)},
       {as_udp(a, std::chrono::seconds(60), 5)},
       {{stopped, 0, 0}, {started, 0, 0}}},
  };
  for (const Case& t : cases) {
    // Sized from the row, since plan_reload indexes `listening` by running entry and needs one
    // value for each.
    const std::vector<bool> all_listen(t.running.size(), true);
    EXPECT_EQ(plan_reload(t.running, all_listen, t.wanted), t.steps) << t.name;
  }
}

// A running entry with no listening socket has nothing to keep: whatever it pairs with starts
// as a new entry, after the stops, so that it may take an address that a stop frees.
TEST(ReloadPlan, StartsAnewWhatPairsWithAnEntryThatDoesNotListen) {
  const auto a = entry("127.0.0.1:1001", "127.0.0.1:2001");
  // Same listen text as `a` with another target, so it pairs with `a` only when no exact match
  // claims either of them first.
  const auto a2 = entry(a.listen, "127.0.0.1:3001");
  const auto b = entry("127.0.0.1:1002", "127.0.0.1:2002");
  struct ListeningCase {
    const char* name;
    std::vector<config::Proxy> running;
    std::vector<bool> listening;
    std::vector<config::Proxy> wanted;
    std::vector<PlanStep> steps;
  };
  // In the last row b pairs exactly with running 1, which does not listen, so its kept step
  // becomes {started, 0, 0}; a stays kept as {0, 1}. No stop appears for the old b, because it was
  // paired. A stop is planned only for a running entry that nothing pairs with, whether it listens
  // or not, as the row "removed, with no socket" shows.
  const std::vector<ListeningCase> cases = {
      {"kept, with no socket", {a}, {false}, {a}, {{started, 0, 0}}},
      {"changed, with no socket", {a}, {false}, {a2}, {{started, 0, 0}}},
      {"kept, with its sockets", {a}, {true}, {a}, {{kept, 0, 0}}},
      {"removed, with no socket", {a}, {false}, {}, {{stopped, 0, 0}}},
      // The second of a repeated listen text could not bind; the file keeps only it.
      {"the one that listens removed, the one that does not kept",
       {a, a2},
       {true, false},
       {a2},
       {{stopped, 0, 0}, {started, 0, 0}}},
      {"the one that listens kept, the one that does not changed",
       {a, a2},
       {true, false},
       {a, entry(a.listen, "127.0.0.1:4001")},
       {{kept, 0, 0}, {started, 0, 1}}},
      {"only the entry with no socket started anew",
       {a, b},
       {true, false},
       {b, a},
       {{started, 0, 0}, {kept, 0, 1}}},
  };
  for (const ListeningCase& t : cases) {
    EXPECT_EQ(plan_reload(t.running, t.listening, t.wanted), t.steps) << t.name;
  }
}

TEST(ReloadPlan, UpstreamKeysTakePartInTheComparison) {
  using std::chrono::milliseconds;
  auto base = entry("127.0.0.1:1001", "127.0.0.1:2001");
  // A second upstream gives the row that swaps the order two different elements to exchange, and
  // the weight and backup rows an element at index 1.
  base.upstreams.push_back({"127.0.0.1:2002", 1, false});
  struct Change {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*apply)(config::Proxy&);
  };
  const Change kChanges[] = {
      {"an upstream more", [](config::Proxy& p) { p.upstreams.push_back({"127.0.0.1:2003"}); }},
      {"upstreams in another order",
       [](config::Proxy& p) { std::swap(p.upstreams[0], p.upstreams[1]); }},
      {"another weight", [](config::Proxy& p) { p.upstreams[1].weight = 2; }},
      {"a backup", [](config::Proxy& p) { p.upstreams[1].backup = true; }},
      {"another balance", [](config::Proxy& p) { p.balance = config::Balance::first; }},
      {"a connect timeout", [](config::Proxy& p) { p.connect_timeout = milliseconds(5); }},
      {"other max_fails", [](config::Proxy& p) { p.max_fails = 2; }},
      {"another fail_timeout", [](config::Proxy& p) { p.fail_timeout = milliseconds(5); }},
      {"a health check", [](config::Proxy& p) { p.health_check = config::HealthCheck{}; }},
      {"another rise",
       [](config::Proxy& p) {
         p.health_check = config::HealthCheck{};
         p.health_check->rise = 7;
       }},
  };
  // The unaltered entry must equal itself first; otherwise the EXPECT_FALSE checks below could
  // pass without any change being noticed.
  EXPECT_TRUE(same_entry(base, base));
  for (const Change& c : kChanges) {
    // Each row starts from a fresh copy, so changes do not pile up from one row to the next.
    auto other = base;
    c.apply(other);
    EXPECT_FALSE(same_entry(base, other)) << c.name;
    // No row touches the listen text, protocol or session limits, so the pair still shares a
    // socket and the plan is one changed step, not a stop and a start.
    EXPECT_EQ(plan_reload({base}, {true}, {other}), (std::vector<PlanStep>{{changed, 0, 0}}))
        << c.name;
  }
}

}  // namespace
}  // namespace vantor::main

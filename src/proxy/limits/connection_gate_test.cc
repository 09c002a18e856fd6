/*
 * Drives ConnectionGate from a single thread through scripted steps, checking its counters, wakes
 * and log lines, then tests a forgotten wake and the move of a GatePlace separately. Each step of
 * the script is one call on the gate, followed by the state wanted right after it. Races between
 * threads are not exercised here.
 */
#include "proxy/limits/connection_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log.h"

namespace vantor::proxy {
namespace {

// One step of an entry's accepts and connections, and what the gate says after it.
enum class Op { enter, leave, taken, empty, drop, wait, raise, lift };
// `live` counts reservations as well as connections, so it rises at `enter` and stays the same at
// `taken`. `wakes` is a running total for the case, not the number called by this step.
struct Step {
  Op op;
  bool entered = true;  // for enter: whether it was let in
  std::size_t live = 0;
  int wakes = 0;  // wakes called so far
  bool limited = false;
};

TEST(ConnectionGate, HoldsAtItsLimitAndWakesAsConnectionsEnd) {
  struct Case {
    const char* name;
    std::optional<std::size_t> limit;
    std::vector<Step> steps;
    std::uint64_t waits;
    std::vector<std::string> lines;
  };
  using enum Op;
  // Compared with the logged message character for character, so it has to follow the format
  // string in try_enter() as well as the listen text and limit used below.
  const std::string warn =
      "127.0.0.1:1 holds max_connections (2): new clients wait in the listen queue";
  const std::string info =
      "127.0.0.1:1 is below max_connections (2) again: clients are taken as they come";
  // `limited` and the WARN follow connections, not places. With limit 2, one connection and one
  // reservation refuse the next accept silently, as 2 held less 1 reserved is below 2; once that
  // reservation is taken, the next refusal logs and sets the flag. The flag then outlasts leave()
  // and a new limit, and only `empty` clears it.
  const Case kCases[] = {
      {"no limit counts only",
       std::nullopt,
       {{enter, true, 1}, {enter, true, 2}, {enter, true, 3}, {leave, true, 2}},
       0,
       {}},
      {"at the limit, one refusal, one line",
       2,
       {{enter, true, 1},
        {taken, true, 1},
        {enter, true, 2},
        {taken, true, 2},
        {enter, false, 2, 0, true},
        {enter, false, 2, 0, true}},
       0,
       {warn}},
      // Every engine that one listening socket wakes reserves before its accept: the limit is
      // reached only by connections.
      {"reservations alone fill the limit, no line",
       2,
       {{enter, true, 1},
        {enter, true, 2},
        {enter, false, 2},
        {empty, true, 1},
        {drop, true, 0},
        {enter, true, 1},
        {taken, true, 1},
        {enter, true, 2},
        {enter, false, 2},
        {taken, true, 2},
        {enter, false, 2, 0, true}},
       0,
       {warn}},
      {"a reservation that found no client wakes a refused accept",
       2,
       {{enter, true, 1},
        {taken, true, 1},
        {enter, true, 2},
        {enter, false, 2},
        {wait, true, 2},
        {empty, true, 1, 1}},
       0,
       {}},
      {"a wait woken by a connection that ends, the waiter taken",
       2,
       {{enter, true, 1},
        {taken, true, 1},
        {enter, true, 2},
        {taken, true, 2},
        {enter, false, 2, 0, true},
        {wait, true, 2, 0, true},
        {leave, true, 1, 1, true},
        {enter, true, 2, 1, true},
        {taken, true, 2, 1, true},
        {wait, true, 2, 1, true},
        {leave, true, 1, 2, true},
        {enter, true, 2, 2, true},
        {empty, true, 1, 2, false}},
       1,
       {warn, info}},
      {"a wait with room now is woken at once", 2, {{enter, true, 1}, {wait, true, 1, 1}}, 0, {}},
      {"a raised limit wakes the waiters",
       2,
       {{enter, true, 1},
        {taken, true, 1},
        {enter, true, 2},
        {taken, true, 2},
        {enter, false, 2, 0, true},
        {wait, true, 2, 0, true},
        {raise, true, 2, 1, true},
        {enter, true, 3, 1, true}},
       0,
       {warn}},
      {"a lifted limit wakes the waiters",
       2,
       {{enter, true, 1},
        {taken, true, 1},
        {enter, true, 2},
        {taken, true, 2},
        {enter, false, 2, 0, true},
        {wait, true, 2, 0, true},
        {lift, true, 2, 1, true},
        {enter, true, 3, 1, true}},
       0,
       {warn}},
  };
  for (const Case& c : kCases) {
    // Made anew for each case, before the gate, so `lines` holds only what this case logged; Info
    // is low enough to catch both the WARN and the INFO line.
    logging::ScopedCapture capture(logging::Level::Info);
    ConnectionGate gate("127.0.0.1:1", c.limit);
    int wakes = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.op) {
        case enter:
          EXPECT_EQ(gate.try_enter(), s.entered) << c.name << " step " << i;
          break;
        case leave:
          gate.leave();
          break;
        case taken:
          gate.taken();
          break;
        case empty:
          gate.queue_empty();
          break;
        case drop:
          gate.drop();
          break;
        case wait:
          // The id is dropped since no case forgets a wake. A wake is used up when called, so a
          // case that wants a second one has to wait again.
          gate.when_open([&wakes] { ++wakes; });
          break;
        case raise:
          // One above the limit of 2 that the case starts with, so its two connections leave room
          // and the waiter is called inside set_limit().
          gate.set_limit(3);
          break;
        case lift:
          gate.set_limit(std::nullopt);
          break;
      }
      EXPECT_EQ(gate.live(), s.live) << c.name << " step " << i;
      EXPECT_EQ(wakes, s.wakes) << c.name << " step " << i;
      EXPECT_EQ(gate.limited(), s.limited) << c.name << " step " << i;
    }
    // Only a `taken` made while `limited` is set counts as a wait, so the case that takes three
    // connections, the last after a refusal, wants 1.
    EXPECT_EQ(gate.waits(), c.waits) << c.name;
    std::vector<std::string> lines;
    for (const auto& e : capture.events()) lines.push_back(e.message);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(ConnectionGate, AForgottenWakeIsNotCalled) {
  ConnectionGate gate("a", 1);
  // The only place has to be held first: with room left, when_open() would call the wake at once,
  // before it could be forgotten.
  ASSERT_TRUE(gate.try_enter());
  int wakes = 0;
  const auto id = gate.when_open([&wakes] { ++wakes; });
  gate.forget(id);
  gate.leave();
  EXPECT_EQ(wakes, 0);
}

TEST(ConnectionGate, APlaceGoesBackAsItGoes) {
  auto gate = std::make_shared<ConnectionGate>("a", 1);
  ASSERT_TRUE(gate->try_enter());
  {
    GatePlace place(gate);
    // The move leaves `place` empty, so only `moved` gives the place back at the end of the scope.
    // Were both to call leave(), the count would be taken below zero and wrap.
    GatePlace moved = std::move(place);
    EXPECT_EQ(gate->live(), 1U);
  }
  EXPECT_EQ(gate->live(), 0U);
}

}  // namespace
}  // namespace vantor::proxy

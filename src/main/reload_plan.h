// What a configuration reload does to each forwarding entry, decided from the entries that run
// and the entries of the file just read. Pure functions.
#pragma once

#include <cstddef>
#include <vector>

#include "config/config.h"

namespace vantor::main {

enum class EntryChange {
  kept,     // the same entry in both: left alone
  changed,  // the same listen text, anything else different: new clients get the new entry
  stopped,  // only among the running ones: stops listening
  started,  // only in the file, or paired with one that does not listen: starts as at start-up
};

// One entry's fate. `running` indexes the running entries (kept, changed, stopped), `wanted`
// the file's (kept, changed, started); the other index is 0.
struct PlanStep {
  EntryChange change;
  std::size_t running = 0;
  std::size_t wanted = 0;

  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

// Pairs every running entry with at most one entry of the file: first entries that are alike
// in every key, then, among the rest, entries with the same listen text, each time the first
// unpaired one in order, so that repeated listen texts pair up in their order. Stopped entries
// come first, in running order, so their addresses are free before anything starts; then one
// step per entry of the file, in its order. `listening` says, per running entry, whether it
// has a listening socket at all; one that has none (its listen did not resolve, or every bind
// failed) has nothing to keep, and the entry it pairs with is started anew, after the stops,
// which may have freed its address.
std::vector<PlanStep> plan_reload(const std::vector<config::Proxy>& running,
                                  const std::vector<bool>& listening,
                                  const std::vector<config::Proxy>& wanted);

// Whether `a` and `b` say the same in every key.
bool same_entry(const config::Proxy& a, const config::Proxy& b);

}  // namespace vantor::main

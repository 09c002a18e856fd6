// The pause before accepting again after the system ran short of descriptors or memory, for
// the run time's accept loops and the relay engines' accepts alike: 5 ms, twice as long each
// time the shortage is met again, at most 1 s, so that a shortage neither burns a core nor
// floods the log; an accept that goes through starts over.
#pragma once

#include <algorithm>
#include <chrono>

namespace vantor::proxy {

inline constexpr std::chrono::milliseconds kFirstAcceptPause{5};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// The pause that follows one of `length` while the shortage lasts.
constexpr std::chrono::milliseconds next_accept_pause(std::chrono::milliseconds length) {
  return std::min(length * 2, kLongestAcceptPause);
}

}  // namespace vantor::proxy

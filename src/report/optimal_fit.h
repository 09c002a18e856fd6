// Choosing line breaks by optimal fit: the layout of least cost among all ways to break a
// sequence of fragments into lines. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor::report {

// One unbreakable piece of a line: its width in columns and the width of the white space after
// it (counted only when another fragment follows on the same line). `hyphen_split` marks a
// fragment that ends where a word was split after a hyphen.
struct Fragment {
  int width = 0;
  int space = 0;
  bool hyphen_split = false;
};

// The cost rules of a layout.
inline constexpr std::int64_t kLineCost = 1000;         // per line
inline constexpr std::int64_t kOverflowCost = 2500;     // per column beyond the room
inline constexpr std::int64_t kShortLastLineCost = 25;  // a lone word under a quarter of the room
inline constexpr std::int64_t kHyphenSplitCost = 25;    // per line ending in a hyphen split

// One line of a layout as the costs see it.
struct LineShape {
  std::int64_t width = 0;  // columns its fragments take, inner white space included
  int room = 0;            // columns available; at least one is assumed
  bool last = false;       // the last line of its text
  bool single = false;     // holds a single fragment
  bool hyphen_split = false;
};

// The cost of one line: 1000, plus the square of its free room unless it is the last line,
// plus 2500 per overflowing column, plus the short-last-line and hyphen-split costs.
std::int64_t line_cost(const LineShape& line);

// Breaks `fragments` into lines of least total cost: the first line has `first_room` columns,
// every other `room` (rooms up to 65536 columns). Returns the end index of each line in order; the
// last is the fragment count. No fragments give no lines. Among layouts of equal cost, the one
// whose last line starts earliest wins (and so on for the lines before it).
std::vector<std::size_t> optimal_fit(const std::vector<Fragment>& fragments, int first_room,
                                     int room);

}  // namespace vantor::report

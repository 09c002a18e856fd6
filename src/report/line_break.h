// Where a line of report text may be broken: a subset of the Unicode line-breaking algorithm
// (UAX #14) covering spaces, the common punctuation classes, numbers and CJK ideographs.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vantor::report {

// Byte offsets in `text` (a piece without line feeds) before which a line may break, in
// increasing order, each strictly between 0 and `text.size()`. A break is placed before any
// escape sequences that lead into the next character. There is never a break directly after a
// hyphen-minus or a soft hyphen; splitting words at hyphens is decided by the wrapper.
std::vector<std::size_t> break_opportunities(std::string_view text);

}  // namespace vantor::report

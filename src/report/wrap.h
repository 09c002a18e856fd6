// Wrapping report texts to a width with a first-line prefix and a continuation prefix.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantor::report {

// `text` wrapped to `width` columns. The text is split at line feeds and each piece is wrapped
// by itself; the first output line starts with `first_prefix`, every other with `rest_prefix`.
// A line's room is `width` minus its prefix's display width (never below zero). Lines break at
// the opportunities of `break_opportunities` and after hyphens inside words, chosen by
// `optimal_fit`; a word wider than the continuation room is cut into pieces that fit it. White
// space at a break is dropped, at the start of a piece kept; an empty piece gives a line with
// only its prefix. Lines are joined with line feeds, without a final one. Never fails: any
// bytes are accepted, invalid UTF-8 counting one column per byte.
std::string wrap(std::string_view text, int width, std::string_view first_prefix,
                 std::string_view rest_prefix);

}  // namespace vantor::report

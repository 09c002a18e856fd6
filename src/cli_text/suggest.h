// "Did you mean" suggestions by Jaro similarity. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vantor::cli_text {

// The Jaro similarity of `a` and `b` over Unicode scalar values, case-sensitive, in [0, 1];
// 0 when either is empty or nothing matches. Both must be valid UTF-8.
double jaro(std::string_view a, std::string_view b);

// The candidate most similar to `typed` with a similarity above 0.7, or nothing. Among equally
// similar candidates the later one wins.
std::optional<std::string_view> suggest(std::string_view typed,
                                        std::span<const std::string_view> candidates);

}  // namespace vantor::cli_text

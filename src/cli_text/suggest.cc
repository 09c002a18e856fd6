#include "cli_text/suggest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/utf8.h"

namespace vantor::cli_text {
namespace {

// Longer texts are never suggested: compared with a name of at most this length, similarity
// above 0.7 needs the other text within ten times its length, and the limit keeps the exact
// arithmetic below within 64 bits.
constexpr std::size_t kMaxSuggestLength = 1024;

// Splits UTF-8 into its scalar values, so a multi-byte character counts once (an invalid part
// counts as one U+FFFD).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    platform::Utf8Char c = platform::decode_utf8(s);
    out.push_back(c.code);
    s.remove_prefix(c.size);
  }
  return out;
}

// The similarity as an exact fraction, so that ties and the 0.7 threshold are decided exactly:
// (m/|a| + m/|b| + (m-t)/m) / 3 = num / den.
struct Fraction {
  std::uint64_t num = 0;
  std::uint64_t den = 1;
};

Fraction jaro_fraction(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.empty() || b.empty()) return {};
  std::size_t half = std::max(a.size(), b.size()) / 2;
  std::size_t window = half > 0 ? half - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > window ? i - window : 0, hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++m;
      break;
    }
  }
  if (m == 0) return {};
  std::uint64_t out_of_order = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  std::uint64_t t = out_of_order / 2, la = a.size(), lb = b.size();
  return {m * m * lb + m * m * la + (m - t) * la * lb, 3 * m * la * lb};
}

bool less(Fraction x, Fraction y) { return x.num * y.den < y.num * x.den; }

}  // namespace

double jaro(std::string_view a, std::string_view b) {
  Fraction f = jaro_fraction(code_points(a), code_points(b));
  return static_cast<double>(f.num) / static_cast<double>(f.den);
}

std::optional<std::string_view> suggest(std::string_view typed,
                                        std::span<const std::string_view> candidates) {
  std::vector<char32_t> a = code_points(typed);
  if (a.size() > kMaxSuggestLength) return std::nullopt;
  std::optional<std::string_view> best;
  Fraction best_score{7, 10};  // to be kept, a candidate must beat 0.7
  for (std::string_view c : candidates) {
    std::vector<char32_t> b = code_points(c);
    if (b.size() > kMaxSuggestLength) continue;
    Fraction score = jaro_fraction(a, b);
    // A later candidate wins a tie with a kept one.
    if (less(best_score, score) || (best && !less(score, best_score))) {
      best = c;
      best_score = score;
    }
  }
  return best;
}

}  // namespace vantor::cli_text

#include "report/wrap.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "report/display_width.h"
#include "report/line_break.h"
#include "report/optimal_fit.h"

namespace vantor::report {
namespace {

// Where a fragment lies in its piece: the word is [begin, word_end), its spaces [word_end, end).
struct Extent {
  std::size_t begin;
  std::size_t word_end;
  std::size_t end;
};

// The fragments of one piece with their extents, index for index.
struct Fragments {
  std::vector<Fragment> costs;
  std::vector<Extent> extents;

  void add(Fragment f, Extent e) {
    costs.push_back(f);
    extents.push_back(e);
  }
};

// Letters and digits around a hyphen allow a split there. Outside ASCII, anything drawn in a
// column that is not punctuation or a symbol is taken as a letter.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  }
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F)) return false;
  if ((c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF0F)) return false;
  return char_width(c) > 0;
}

// Offsets just after each hyphen in `word` that stands between two letters or digits.
std::vector<std::size_t> hyphen_splits(std::string_view word) {
  std::vector<std::size_t> splits;
  char32_t before_prev = 0, prev = 0;
  std::size_t after_prev = 0;
  for (std::size_t pos = 0; pos < word.size();) {
    TextUnit unit = next_unit(word, pos);
    pos += unit.size;
    if (unit.escape) continue;
    if (prev == U'-' && is_letter_or_digit(before_prev) && is_letter_or_digit(unit.code)) {
      splits.push_back(after_prev);
    }
    before_prev = prev;
    prev = unit.code;
    after_prev = pos;
  }
  return splits;
}

// Adds the part `e` of `piece`, cut into fragments no wider than `limit` where it is wider.
void add_cut(std::string_view piece, Extent e, bool hyphen_split, int limit, Fragments& out) {
  const std::string_view word = piece.substr(0, e.word_end);
  int width = 0;
  std::size_t start = e.begin;
  for (std::size_t pos = e.begin; pos < e.word_end;) {
    TextUnit unit = next_unit(word, pos);
    int w = unit_width(unit);
    if (width > 0 && width + w > limit) {
      out.add(Fragment{width, 0, false}, Extent{start, pos, pos});
      start = pos;
      width = 0;
    }
    width += w;
    pos += unit.size;
  }
  out.add(Fragment{width, static_cast<int>(e.end - e.word_end), hyphen_split},
          Extent{start, e.word_end, e.end});
}

// Adds the word between two break opportunities, split after its inner hyphens.
void add_word(std::string_view piece, Extent e, int limit, Fragments& out) {
  std::size_t start = e.begin;
  for (std::size_t split : hyphen_splits(piece.substr(e.begin, e.word_end - e.begin))) {
    std::size_t at = e.begin + split;
    add_cut(piece, Extent{start, at, at}, true, limit, out);
    start = at;
  }
  add_cut(piece, Extent{start, e.word_end, e.end}, false, limit, out);
}

// The fragments of a piece: the text between break opportunities, each word's trailing spaces
// kept apart so they vanish at a break. Leading spaces form a fragment with an empty word.
Fragments fragments_of(std::string_view piece, int limit) {
  Fragments out;
  if (piece.empty()) return out;
  std::vector<std::size_t> breaks = break_opportunities(piece);
  breaks.push_back(piece.size());
  std::size_t begin = 0;
  for (std::size_t end : breaks) {
    std::size_t word_end = end;
    while (word_end > begin && piece[word_end - 1] == ' ') --word_end;
    add_word(piece, Extent{begin, word_end, end}, limit, out);
    begin = end;
  }
  return out;
}

// Output lines with their prefixes: the first line gets one prefix, every later one the other.
class Lines {
 public:
  Lines(std::string_view first_prefix, std::string_view rest_prefix)
      : first_prefix_(first_prefix), rest_prefix_(rest_prefix) {}

  bool empty() const { return empty_; }

  void add(std::string_view text) {
    if (!empty_) out_ += '\n';
    out_ += empty_ ? first_prefix_ : rest_prefix_;
    out_ += text;
    empty_ = false;
  }

  std::string take() { return std::move(out_); }

 private:
  std::string_view first_prefix_;
  std::string_view rest_prefix_;
  std::string out_;
  bool empty_ = true;
};

void wrap_piece(std::string_view piece, int first_room, int room, Lines& lines) {
  Fragments fragments = fragments_of(piece, std::max(room, 1));
  std::vector<std::size_t> ends = optimal_fit(fragments.costs, first_room, room);
  if (ends.empty()) lines.add({});
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    std::size_t from = fragments.extents[begin].begin;
    lines.add(piece.substr(from, fragments.extents[end - 1].word_end - from));
    begin = end;
  }
}

// No terminal is wider; the bound keeps every cost well inside 64 bits.
constexpr int kMaxWidth = 1 << 16;

}  // namespace

std::string wrap(std::string_view text, int width, std::string_view first_prefix,
                 std::string_view rest_prefix) {
  width = std::clamp(width, 0, kMaxWidth);
  const int first_room = std::max(width - display_width(first_prefix), 0);
  const int room = std::max(width - display_width(rest_prefix), 0);
  Lines lines(first_prefix, rest_prefix);
  std::size_t start = 0;
  for (;;) {
    std::size_t feed = text.find('\n', start);
    std::string_view piece =
        text.substr(start, feed == std::string_view::npos ? feed : feed - start);
    wrap_piece(piece, lines.empty() ? first_room : room, room, lines);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines.take();
}

}  // namespace vantor::report

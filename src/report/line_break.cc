/*
 * Walks the text once and decides at each character whether a line may break just before it.
 * class_of turns the code point into a class by table lookup, and that class is weighed against a
 * Before, the state carried along from what came earlier. rule_across_spaces is asked first;
 * break_between is asked only when the first gives no answer, which happens only if no space
 * stands between the two sides. Attached marks and escape sequences leave that state alone, so
 * neither hides the pair that matters.
 */
#include "report/line_break.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>

#include "report/display_width.h"

namespace vantor::report {
namespace {

// Line-breaking classes of UAX #14 that the rules below tell apart. Classes not listed are read
// as their usual stand-ins: AI, HL, SA, SG, XX and RI as AL; CJ as NS; Hangul and emoji as ID.
// clang-format off
enum class Lb : std::uint8_t {
  // Values are only compared for equality, so their order carries no meaning.
  AL, BA, BB, BK, B2, CL, CM, CP, CR, EX, GL, HY, ID, IN, IS, NS, NU, OP, PO, PR, QU, SP, SY,
  WJ, ZW, ZWJ,
};
// clang-format on

struct ClassRange {
  // Both ends belong to the range: a lone character has lo equal to hi.
  char32_t lo;
  char32_t hi;
  Lb cls;
};

// Sorted, non-overlapping; everything else is AL.
constexpr ClassRange kClasses[] = {
    {0x00, 0x08, Lb::CM},       {0x09, 0x09, Lb::BA},       {0x0A, 0x0C, Lb::BK},
    {0x0D, 0x0D, Lb::CR},       {0x0E, 0x1F, Lb::CM},       {0x20, 0x20, Lb::SP},
    {0x21, 0x21, Lb::EX},       {0x22, 0x22, Lb::QU},       {0x24, 0x24, Lb::PR},
    {0x25, 0x25, Lb::PO},       {0x27, 0x27, Lb::QU},       {0x28, 0x28, Lb::OP},
    {0x29, 0x29, Lb::CP},       {0x2B, 0x2B, Lb::PR},       {0x2C, 0x2C, Lb::IS},
    {0x2D, 0x2D, Lb::HY},       {0x2E, 0x2E, Lb::IS},       {0x2F, 0x2F, Lb::SY},
    {0x30, 0x39, Lb::NU},       {0x3A, 0x3B, Lb::IS},       {0x3F, 0x3F, Lb::EX},
    {0x5B, 0x5B, Lb::OP},       {0x5C, 0x5C, Lb::PR},       {0x5D, 0x5D, Lb::CP},
    {0x7B, 0x7B, Lb::OP},       {0x7C, 0x7C, Lb::BA},       {0x7D, 0x7D, Lb::CL},
    {0x7F, 0x84, Lb::CM},       {0x85, 0x85, Lb::BK},       {0x86, 0x9F, Lb::CM},
    {0xA0, 0xA0, Lb::GL},       {0xA1, 0xA1, Lb::OP},       {0xA2, 0xA2, Lb::PO},
    {0xA3, 0xA5, Lb::PR},       {0xAB, 0xAB, Lb::QU},       {0xAD, 0xAD, Lb::BA},
    {0xB0, 0xB0, Lb::PO},       {0xB1, 0xB1, Lb::PR},       {0xB4, 0xB4, Lb::BB},
    {0xBB, 0xBB, Lb::QU},       {0xBF, 0xBF, Lb::OP},       {0x0300, 0x036F, Lb::CM},
    {0x0483, 0x0489, Lb::CM},   {0x0591, 0x05BD, Lb::CM},   {0x0610, 0x061A, Lb::CM},
    {0x064B, 0x065F, Lb::CM},   {0x1AB0, 0x1AFF, Lb::CM},   {0x1DC0, 0x1DFF, Lb::CM},
    {0x2000, 0x2006, Lb::BA},   {0x2007, 0x2007, Lb::GL},   {0x2008, 0x200A, Lb::BA},
    {0x200B, 0x200B, Lb::ZW},   {0x200C, 0x200C, Lb::CM},   {0x200D, 0x200D, Lb::ZWJ},
    {0x2010, 0x2010, Lb::BA},   {0x2011, 0x2011, Lb::GL},   {0x2012, 0x2013, Lb::BA},
    {0x2014, 0x2014, Lb::B2},   {0x2018, 0x2019, Lb::QU},   {0x201C, 0x201D, Lb::QU},
    {0x2024, 0x2026, Lb::IN},   {0x2027, 0x2027, Lb::BA},   {0x2028, 0x2029, Lb::BK},
    {0x202F, 0x202F, Lb::GL},   {0x2030, 0x2037, Lb::PO},   {0x2039, 0x203A, Lb::QU},
    {0x203C, 0x203D, Lb::NS},   {0x2044, 0x2044, Lb::IS},   {0x2060, 0x2060, Lb::WJ},
    {0x20A0, 0x20CF, Lb::PR},   {0x20D0, 0x20FF, Lb::CM},   {0x2E80, 0x2FFF, Lb::ID},
    {0x3000, 0x3000, Lb::BA},   {0x3001, 0x3002, Lb::CL},   {0x3003, 0x3004, Lb::ID},
    {0x3005, 0x3005, Lb::NS},   {0x3006, 0x3007, Lb::ID},   {0x3008, 0x3008, Lb::OP},
    {0x3009, 0x3009, Lb::CL},   {0x300A, 0x300A, Lb::OP},   {0x300B, 0x300B, Lb::CL},
    {0x300C, 0x300C, Lb::OP},   {0x300D, 0x300D, Lb::CL},   {0x300E, 0x300E, Lb::OP},
    {0x300F, 0x300F, Lb::CL},   {0x3010, 0x3010, Lb::OP},   {0x3011, 0x3011, Lb::CL},
    {0x3012, 0x3013, Lb::ID},   {0x3014, 0x3014, Lb::OP},   {0x3015, 0x3015, Lb::CL},
    {0x3016, 0x3016, Lb::OP},   {0x3017, 0x3017, Lb::CL},   {0x3018, 0x3018, Lb::OP},
    {0x3019, 0x3019, Lb::CL},   {0x301A, 0x301A, Lb::OP},   {0x301B, 0x301B, Lb::CL},
    {0x301C, 0x301C, Lb::NS},   {0x301D, 0x301D, Lb::OP},   {0x301E, 0x301F, Lb::CL},
    {0x3020, 0x3029, Lb::ID},   {0x302A, 0x302F, Lb::CM},   {0x3030, 0x3098, Lb::ID},
    {0x3099, 0x309A, Lb::CM},   {0x309B, 0x309E, Lb::NS},   {0x309F, 0x30FA, Lb::ID},
    {0x30FB, 0x30FE, Lb::NS},   {0x30FF, 0x4DBF, Lb::ID},   {0x4E00, 0x9FFF, Lb::ID},
    {0xA000, 0xA4CF, Lb::ID},   {0xAC00, 0xD7A3, Lb::ID},   {0xF900, 0xFAFF, Lb::ID},
    {0xFE00, 0xFE0F, Lb::CM},   {0xFE20, 0xFE2F, Lb::CM},   {0xFEFF, 0xFEFF, Lb::WJ},
    {0xFF01, 0xFF01, Lb::EX},   {0xFF02, 0xFF07, Lb::ID},   {0xFF08, 0xFF08, Lb::OP},
    {0xFF09, 0xFF09, Lb::CL},   {0xFF0A, 0xFF0B, Lb::ID},   {0xFF0C, 0xFF0C, Lb::CL},
    {0xFF0D, 0xFF0D, Lb::ID},   {0xFF0E, 0xFF0E, Lb::CL},   {0xFF0F, 0xFF19, Lb::ID},
    {0xFF1A, 0xFF1B, Lb::NS},   {0xFF1C, 0xFF1E, Lb::ID},   {0xFF1F, 0xFF1F, Lb::EX},
    {0xFF20, 0xFF3A, Lb::ID},   {0xFF3B, 0xFF3B, Lb::OP},   {0xFF3C, 0xFF3C, Lb::ID},
    {0xFF3D, 0xFF3D, Lb::CL},   {0xFF3E, 0xFF5A, Lb::ID},   {0xFF5B, 0xFF5B, Lb::OP},
    {0xFF5C, 0xFF5C, Lb::ID},   {0xFF5D, 0xFF5D, Lb::CL},   {0xFF5E, 0xFF60, Lb::ID},
    {0xFFE0, 0xFFE6, Lb::ID},   {0x1F000, 0x1FAFF, Lb::ID}, {0x20000, 0x3FFFD, Lb::ID},
    {0xE0001, 0xE007F, Lb::CM}, {0xE0100, 0xE01EF, Lb::CM},
};

Lb class_of(char32_t c) {
  // Relies on the table being sorted: the only range that can hold c is the last one starting at
  // or below it. For U+0023 the search stops at the entry for U+0024, the entry before that ends
  // at U+0022, and the gap gives AL.
  auto it = std::upper_bound(std::begin(kClasses), std::end(kClasses), c,
                             [](char32_t v, const ClassRange& r) { return v < r.lo; });
  if (it == std::begin(kClasses) || c > std::prev(it)->hi) return Lb::AL;
  return std::prev(it)->cls;
}

bool is_one_of(Lb c, std::initializer_list<Lb> set) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

// The numeric-sequence pairs that never break (rule LB25 in its pair form).
bool numeric_pair(Lb a, Lb b) {
  // Keeps 1,000 and $20 whole. Only two classes are seen, so to/2 does not break after its slash
  // either.
  if (b == Lb::NU) return is_one_of(a, {Lb::NU, Lb::PO, Lb::PR, Lb::HY, Lb::IS, Lb::SY});
  if (b == Lb::PO || b == Lb::PR) return is_one_of(a, {Lb::CL, Lb::CP, Lb::NU});
  return b == Lb::OP && (a == Lb::PO || a == Lb::PR);
}

// What comes before a candidate break: the class of the last character that is neither a space
// nor a combining mark, and whether spaces follow it.
struct Before {
  // SP occurs only when the text begins with spaces; later spaces set the flag and leave the class
  // as it was.
  Lb cls;
  bool spaces;
};

// Rules that hold whether or not spaces stand between the two sides (LB4 to LB17).
std::optional<bool> rule_across_spaces(Before b, Lb cur) {
  // The first rule that applies decides, so the order of these lines matters. A hard break is
  // followed directly by its break; once spaces have come after it, this rule is spent.
  if (is_one_of(b.cls, {Lb::BK, Lb::CR}) && !b.spaces) return true;
  if (is_one_of(cur, {Lb::BK, Lb::CR})) return false;
  // Standing above the rule for closing punctuation, this allows a break after a zero width space
  // even before a bracket or comma.
  if (b.cls == Lb::ZW) return true;
  if (cur == Lb::ZW || cur == Lb::WJ) return false;
  // These bind only a character that touches them, whereas a WJ on the right-hand side, handled
  // above, binds across spaces too.
  if ((b.cls == Lb::WJ || b.cls == Lb::GL) && !b.spaces) return false;
  if (cur == Lb::GL && !b.spaces && !is_one_of(b.cls, {Lb::BA, Lb::HY})) return false;
  if (is_one_of(cur, {Lb::CL, Lb::CP, Lb::EX, Lb::IS, Lb::SY})) return false;
  if (b.cls == Lb::OP) return false;
  if (b.cls == Lb::QU && cur == Lb::OP) return false;
  if (is_one_of(b.cls, {Lb::CL, Lb::CP}) && cur == Lb::NS) return false;
  if (b.cls == Lb::B2 && cur == Lb::B2) return false;
  // Must come after the exceptions above, or "( spaced" would break behind its bracket and
  // "Bonjour !" before its mark.
  if (b.spaces) return true;
  return std::nullopt;
}

// Rules between two adjacent characters (LB19 to LB31).
bool break_between(Lb a, Lb b, bool b_is_wide) {
  // Each rule here only forbids, so their order is free, and a pair that none of them names may
  // break, such as a slash and a letter. A straight quote may open or close, so neither side of it
  // breaks.
  if (a == Lb::QU || b == Lb::QU) return false;
  if (is_one_of(b, {Lb::BA, Lb::HY, Lb::NS, Lb::IN}) || a == Lb::BB) return false;
  if ((a == Lb::AL && b == Lb::NU) || (a == Lb::NU && b == Lb::AL)) return false;
  if ((a == Lb::PR && b == Lb::ID) || (a == Lb::ID && b == Lb::PO)) return false;
  if (is_one_of(a, {Lb::PR, Lb::PO}) && b == Lb::AL) return false;
  if (a == Lb::AL && is_one_of(b, {Lb::PR, Lb::PO})) return false;
  if (numeric_pair(a, b)) return false;
  // The IS half keeps .config together after its dot.
  if ((a == Lb::AL || a == Lb::IS) && b == Lb::AL) return false;
  // A narrow bracket stays with the word before it, as in f(x), while a two-column one such as
  // U+300C may start a line.
  if (is_one_of(a, {Lb::AL, Lb::NU}) && b == Lb::OP && !b_is_wide) return false;
  // CP only: f(x)y holds together after the bracket, but a closing brace is CL, so }y may break.
  if (a == Lb::CP && is_one_of(b, {Lb::AL, Lb::NU})) return false;
  return true;
}

// U+2010 is not included, so a break after it remains possible.
bool is_hyphen(char32_t c) { return c == U'-' || c == 0xAD; }

}  // namespace

// In "a  b" the candidate moves from 1 to 3 while the spaces pass; b then meets AL with spaces,
// which gives the single offset 3.
std::vector<std::size_t> break_opportunities(std::string_view text) {
  std::vector<std::size_t> breaks;
  std::optional<Before> before;  // nothing at the start of the text
  char32_t last = 0;             // the character just before, spaces and marks included
  std::size_t candidate = 0;     // where a break before the next character goes
  for (std::size_t pos = 0; pos < text.size();) {
    TextUnit unit = next_unit(text, pos);
    // The loop has no other step, so progress rests on unit.size being above zero.
    pos += unit.size;
    // Leaving candidate as it was puts the break in front of the escape: in "a \x1B[31mred" the
    // offset is 2, although the r sits at 7.
    if (unit.escape) continue;
    Lb cls = class_of(unit.code);
    // Must be worked out before the next statement turns the mark into AL. A mark that attaches
    // leaves before untouched, so its base character still decides the next pair.
    bool attaches = (cls == Lb::CM || cls == Lb::ZWJ) && before && !before->spaces &&
                    !is_one_of(before->cls, {Lb::BK, Lb::CR, Lb::ZW});
    if (cls == Lb::CM || cls == Lb::ZWJ) cls = Lb::AL;  // LB10: a mark that attaches to nothing
    if (!attaches && before) {
      bool allowed;
      if (cls == Lb::SP) {
        // A space gets no break before it except right behind a hard break, so a run of spaces
        // stays with the line it ends.
        allowed = is_one_of(before->cls, {Lb::BK, Lb::CR}) && !before->spaces;
      } else if (auto r = rule_across_spaces(*before, cls)) {
        allowed = *r;
      } else {
        allowed = break_between(before->cls, cls, char_width(unit.code) == 2);
      }
      // The hyphen test looks at the character that touches the break: "foo-bar" gets none, while
      // "a - b" gets one after the space. As before is set only once a character has been read,
      // candidate is above 0 here.
      if (allowed && !is_hyphen(last)) breaks.push_back(candidate);
    }
    if (cls == Lb::SP) {
      // Leading spaces act as a space run after the start, so a line may break after them.
      if (!before) before = Before{Lb::SP, true};
      // The class is kept, so an opening bracket is still seen behind its spaces.
      before->spaces = true;
    } else if (!attaches) {
      before = Before{cls, false};
    }
    last = unit.code;
    candidate = pos;
  }
  return breaks;
}

}  // namespace vantor::report

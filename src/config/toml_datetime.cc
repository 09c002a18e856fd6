/*
 * Recognises and reads TOML dates, times and date-times from a shared scanner. starts_datetime
 * only peeks; scan_datetime then chooses between a lone time and a date with an optional time and
 * offset. Each part is emplaced just before it is scanned, so the optionals that are set tell the
 * kind of value, and a failed scan may leave some half filled. Failures are recorded in the
 * scanner and passed up at once: wrong characters at the cursor, out-of-range numbers at the start
 * of their part.
 */
#include "config/toml_datetime.h"

#include "config/toml_numbers.h"

namespace vantor::config::toml {
namespace {

constexpr std::string_view kDate = "date";
constexpr std::string_view kTime = "time";
constexpr std::string_view kDatetime = "date-time";
constexpr std::string_view kOffset = "time offset";
constexpr std::string_view kOutOfRange = "value is out of range";

// Exactly `n` digits.
bool scan_fixed(Scanner& s, int n, std::string_view rule, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i) {
    // Fails at the offending character, so in "19x9" the error points at the x.
    if (!is_digit(s.peek())) return s.fail(s.pos(), rule, {std::string(kDigit)});
    out = out * 10 + (s.peek() - '0');
    s.advance();
  }
  return true;
}

bool expect(Scanner& s, char c, std::string_view rule) {
  return s.eat(c) || s.fail(s.pos(), rule, {lit(c)});
}

// `month` must be 1 to 12, as it indexes the table. 2000 is a leap year through the 400 rule,
// while 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool scan_date(Scanner& s, Date& d) {
  std::size_t start = s.pos();
  if (!scan_fixed(s, 4, kDate, d.year) || !expect(s, '-', kDate) ||
      !scan_fixed(s, 2, kDate, d.month) || !expect(s, '-', kDate) ||
      !scan_fixed(s, 2, kDate, d.day)) {
    return false;
  }
  // The month is checked before the day, so days_in_month is never called with a month outside its
  // table. 1979-02-29 fails here, as that February has 28 days.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) {
    return s.fail(start, kDate, {}, kOutOfRange);
  }
  return true;
}

// A `.` and one or more digits; the first nine are kept.
bool scan_fraction(Scanner& s, Time& t) {
  // Relies on a fresh Time whose digits and count start at zero. For ".6" the loop leaves 6 with
  // one digit, and eight multiplications by ten make it 600000000.
  if (!s.eat('.')) return true;
  if (!is_digit(s.peek())) return s.fail(s.pos(), kTime, {std::string(kDigit)});
  while (is_digit(s.peek())) {
    // Nine digits stay below 2^32; later ones are consumed but dropped, so a long fraction is
    // still accepted.
    if (t.fraction_digits < 9) {
      t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++t.fraction_digits;
    }
    s.advance();
  }
  for (int i = t.fraction_digits; i < 9; ++i) t.nanosecond *= 10;
  return true;
}

bool scan_time(Scanner& s, Time& t) {
  std::size_t start = s.pos();
  if (!scan_fixed(s, 2, kTime, t.hour) || !expect(s, ':', kTime) ||
      !scan_fixed(s, 2, kTime, t.minute) || !expect(s, ':', kTime) ||
      !scan_fixed(s, 2, kTime, t.second) || !scan_fraction(s, t)) {
    return false;
  }
  // A second of 60 is the leap second that RFC 3339 allows.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return s.fail(start, kTime, {}, kOutOfRange);
  return true;
}

// `Z`, or a sign with hours and minutes; the cursor stands on `Z`, `z`, `+` or `-`.
bool scan_offset(Scanner& s, Offset& o) {
  if (s.eat('Z') || s.eat('z')) {
    o.z = true;
    return true;
  }
  std::size_t start = s.pos();
  // The sign is kept apart from the digits so that "-00:30" gives -30 although its hours are zero;
  // "-08:00" gives -480.
  int sign = s.peek() == '-' ? -1 : 1;
  s.advance();
  int hours = 0, minutes = 0;
  if (!scan_fixed(s, 2, kOffset, hours) || !expect(s, ':', kOffset) ||
      !scan_fixed(s, 2, kOffset, minutes)) {
    return false;
  }
  if (hours > 23 || minutes > 59) return s.fail(start, kOffset, {}, kOutOfRange);
  o.minutes = sign * (hours * 60 + minutes);
  return true;
}

// What could have followed where a time ended.
std::vector<std::string> time_continuations(const Time& t, bool offset_allowed) {
  std::vector<std::string> alts;
  // After a fraction another digit could have followed, but without one only a dot could extend
  // the seconds.
  alts.push_back(t.fraction_digits > 0 ? std::string(kDigit) : lit('.'));
  if (offset_allowed) {
    alts.push_back(lit('Z'));
    alts.push_back(lit('+'));
    alts.push_back(lit('-'));
  }
  return alts;
}

bool scan_local_time(Scanner& s, Datetime& out) {
  if (!scan_time(s, out.time.emplace())) return false;
  // A time without a date takes no offset, so none is offered among the alternatives.
  if (continues_word(s.peek())) return s.fail(s.pos(), kTime, time_continuations(*out.time, false));
  return true;
}

// After a date: the time (after `T`, `t` or a space) and the offset, when present.
bool scan_date_rest(Scanner& s, Datetime& out) {
  // A space counts as a separator only before a digit, since it may also just end the value, as in
  // `1979-05-27 # note`.
  bool separator = s.peek() == 'T' || s.peek() == 't' || (s.peek() == ' ' && is_digit(s.peek(1)));
  if (!separator) {
    if (continues_word(s.peek())) return s.fail(s.pos(), kDate, {lit('T'), lit(' ')});
    return true;
  }
  s.advance();
  if (!scan_time(s, out.time.emplace())) return false;
  int c = s.peek();
  if (c == 'Z' || c == 'z' || c == '+' || c == '-') {
    if (!scan_offset(s, out.offset.emplace())) return false;
    if (continues_word(s.peek())) return s.fail(s.pos(), kDatetime);
    return true;
  }
  // Reached only without an offset, so its starting characters are listed as possible
  // continuations.
  if (continues_word(c)) return s.fail(s.pos(), kDatetime, time_continuations(*out.time, true));
  return true;
}

}  // namespace

// Two digits and a colon mean a time, four digits and a dash a date, so a plain integer such as
// 1979 is left to other scanners. The cursor does not move.
bool starts_datetime(const Scanner& s) {
  if (is_digit(s.peek()) && is_digit(s.peek(1)) && s.peek(2) == ':') return true;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(s.peek(i))) return false;
  }
  return s.peek(4) == '-';
}

bool scan_datetime(Scanner& s, Datetime& out) {
  // Once starts_datetime has held, the third character decides: a colon in "07:32:00", a digit in
  // "1979-05-27".
  if (s.peek(2) == ':') return scan_local_time(s, out);
  if (!scan_date(s, out.date.emplace())) return false;
  return scan_date_rest(s, out);
}

}  // namespace vantor::config::toml

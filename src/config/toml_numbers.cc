/*
 * Turns the text of a TOML number into a 64-bit integer or a double. Scanning and conversion are
 * separate steps: the scan checks the grammar and gathers a copy without underscores or plus
 * signs, then std::from_chars converts that copy and leaves only the range to check. The first
 * characters choose between the prefixed integers and the decimal path, and the latter becomes a
 * float once a fraction or exponent has been read.
 */
#include "config/toml_numbers.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace vantor::config::toml {
namespace {

constexpr std::string_view kInteger = "integer";
constexpr std::string_view kFloat = "float";
constexpr std::string_view kOutOfRange = "value is out of range";

// Gives -1 for the end of the text too, since peek() returns -1 there. The radix test also ends a
// decimal run at an exponent: `e` is worth 14, which is no digit in radix 10.
int digit_value(int c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < radix ? v : -1;
}

std::string_view digit_name(int radix) {
  switch (radix) {
    case 16:
      return "hexadecimal digit";
    case 8:
      return "octal digit";
    case 2:
      return "binary digit";
    default:
      return kDigit;
  }
}

// Digits of `radix`, single underscores allowed between them; appends the digits to `out`.
bool scan_digits(Scanner& s, int radix, std::string_view rule, std::string& out) {
  // At least one digit is required, which rejects `0x`, `1.` and `1e` at the character after them.
  if (digit_value(s.peek(), radix) < 0)
    return s.fail(s.pos(), rule, {std::string(digit_name(radix))});
  for (;;) {
    int c = s.peek();
    if (digit_value(c, radix) >= 0) {
      out += static_cast<char>(c);
      s.advance();
    } else if (c == '_') {
      // The underscore is passed first, so `1__2` fails at the second underscore and `1_` at what
      // follows it.
      s.advance();
      if (digit_value(s.peek(), radix) < 0) {
        return s.fail(s.pos(), rule, {std::string(digit_name(radix))});
      }
    } else {
      return true;
    }
  }
}

// `digits` may begin with a minus, which lets the lowest value, -9223372036854775808, convert
// although its positive counterpart is out of range.
bool to_integer(Scanner& s, std::size_t start, const std::string& digits, int radix,
                Value::Data& out) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, radix);
  if (ec != std::errc{}) return s.fail(start, kInteger, {}, kOutOfRange);
  out = v;
  return true;
}

// `0x`, `0o` or `0b` and digits; no sign is allowed before them.
bool scan_radix_integer(Scanner& s, Value::Data& out) {
  std::size_t start = s.pos();
  // Relies on scan_number having seen `x`, `o` or `b`: anything but the first two counts as
  // binary.
  int radix = s.peek(1) == 'x' ? 16 : s.peek(1) == 'o' ? 8 : 2;
  s.advance(2);
  std::string digits;
  if (!scan_digits(s, radix, kInteger, digits)) return false;
  // Catches digits too large for the radix: `0b12` stops at the `2`.
  if (continues_word(s.peek())) {
    return s.fail(s.pos(), kInteger, {std::string(digit_name(radix)), lit('_')});
  }
  return to_integer(s, start, digits, radix, out);
}

// `inf` or `nan` after an optional sign.
bool scan_special_float(Scanner& s, bool negative, Value::Data& out) {
  // Taken after the sign, so an error points at the word itself.
  std::size_t at = s.pos();
  bool inf = s.starts_with("inf");
  bool nan = s.starts_with("nan");
  if (inf || nan) s.advance(3);
  if ((!inf && !nan) || continues_word(s.peek())) {
    return s.fail(at, kFloat, {lit("inf"), lit("nan")});
  }
  double v =
      inf ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  out = negative ? -v : v;
  return true;
}

// A fraction and an exponent, each optional, after the integer part; appended to `text` in
// the form that std::from_chars reads.
bool scan_float_parts(Scanner& s, std::string& text, bool& fraction, bool& exponent) {
  if (s.eat('.')) {
    fraction = true;
    text += '.';
    if (!scan_digits(s, 10, kFloat, text)) return false;
  }
  if (s.peek() == 'e' || s.peek() == 'E') {
    exponent = true;
    text += 'e';
    s.advance();
    // Only a minus is copied: `1E+5` is gathered as `1e5`.
    if (s.peek() == '-') text += '-';
    if (s.peek() == '+' || s.peek() == '-') s.advance();
    if (!scan_digits(s, 10, kFloat, text)) return false;
  }
  return true;
}

// What could have followed where a decimal number ended.
std::vector<std::string> number_continuations(bool fraction, bool exponent) {
  // After `1.5` a second point is not offered but an exponent is; after `1e5` only a digit or an
  // underscore is.
  std::vector<std::string> alts = {std::string(kDigit), lit('_')};
  if (!fraction && !exponent) alts.push_back(lit('.'));
  if (!exponent) {
    alts.push_back(lit('e'));
    alts.push_back(lit('E'));
  }
  return alts;
}

bool to_float(Scanner& s, std::size_t start, const std::string& text, Value::Data& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value too large for a double, such as `1e400`, is an error and does not become infinity.
  if (ec != std::errc{}) return s.fail(start, kFloat, {}, kOutOfRange);
  out = v;
  return true;
}

bool scan_decimal(Scanner& s, Value::Data& out) {
  std::size_t start = s.pos();
  std::string text;
  // std::from_chars accepts no leading plus, so that sign is skipped without being copied. Text
  // that is not empty here therefore means a minus was read.
  if (s.peek() == '-') text += '-';
  if (s.peek() == '+' || s.peek() == '-') s.advance();
  if (s.peek() == 'i' || s.peek() == 'n') return scan_special_float(s, !text.empty(), out);
  std::size_t int_start = s.pos();
  if (!is_digit(s.peek()))
    return s.fail(s.pos(), "number", {std::string(kDigit), lit("inf"), lit("nan")});
  if (!scan_digits(s, 10, kInteger, text)) return false;
  // Measured from after the sign and in source bytes: `-0` and `0.5` pass with a length of 1,
  // while `-012` and `0_1` do not.
  bool leading_zero = s.text()[int_start] == '0' && s.pos() - int_start > 1;
  bool fraction = false, exponent = false;
  if (!scan_float_parts(s, text, fraction, exponent)) return false;
  std::string_view rule = fraction || exponent ? kFloat : kInteger;
  // Reported only now because the rule's name depends on what followed: `012` is an invalid
  // integer, `01.5` an invalid float.
  if (leading_zero) return s.fail(int_start, rule, {}, "leading zeros are not allowed");
  if (continues_word(s.peek())) {
    return s.fail(s.pos(), rule, number_continuations(fraction, exponent));
  }
  if (rule == kFloat) return to_float(s, start, text, out);
  return to_integer(s, start, text, 10, out);
}

}  // namespace

// A signed prefix such as `-0x1` takes the decimal path and fails at the `x`. Dates must be
// recognised before this call, as `1979-05-27` would fail at its first `-`.
bool scan_number(Scanner& s, Value::Data& out) {
  if (s.peek() == '0' && (s.peek(1) == 'x' || s.peek(1) == 'o' || s.peek(1) == 'b')) {
    return scan_radix_integer(s, out);
  }
  return scan_decimal(s, out);
}

}  // namespace vantor::config::toml

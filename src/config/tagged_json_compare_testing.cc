// How the compliance tests compare a decoded document with the corpus' expected one. Test code
// only.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "config/tagged_json_testing.h"

namespace vantor::config::testing {
namespace {

// Linear search in which the first of several equal keys wins. The pointer refers into
// `j.members`, so it holds only while `j` lives unchanged; a missing key gives null, which callers
// must test unless is_scalar has already held.
const Json* member(const Json& j, std::string_view key) {
  for (const auto& [k, v] : j.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A scalar is an object with exactly `type` and `value`, both strings; tables may have such
// keys too, so both conditions matter.
bool is_scalar(const Json& j) {
  // A TOML table with string keys `type` and `value` prints as an object whose two members are
  // themselves objects, so the String test on both members keeps it from passing for a scalar.
  if (j.kind != Json::Kind::Object || j.members.size() != 2) return false;
  const Json* type = member(j, "type");
  const Json* value = member(j, "value");
  return type && value && type->kind == Json::Kind::String && value->kind == Json::Kind::String;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Compares the parsed numbers, so "1e+06" equals "1000000" and "-0" equals "0". Text that
// from_chars cannot read, or whose value is out of range, leaves `v` at NaN and so equals nothing,
// not even itself.
bool floats_equal(const std::string& a, const std::string& b) {
  // NaN must be settled before the numeric comparison, since NaN == NaN is false. Matching the end
  // of the text accepts a sign in front.
  auto is_nan = [](const std::string& s) { return lower(s).ends_with("nan"); };
  if (is_nan(a) || is_nan(b)) return is_nan(a) && is_nan(b);
  auto read = [](std::string s) {
    // from_chars takes a leading minus but not a leading plus.
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    double v = std::nan("");
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  return read(a) == read(b);
}

// Gives -1 when the field runs past the end of `s` or does not start with a number.
int number(std::string_view s, std::size_t at, std::size_t len) {
  int v = -1;
  if (at + len <= s.size()) std::from_chars(s.data() + at, s.data() + at + len, v);
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down;
  // `yoe` then stays within 0 to 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01, `y` becomes 1969, era 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// Milliseconds of a time text "HH:MM:SS[.frac]" from `at`; `at` is left after it.
std::int64_t time_millis(std::string_view s, std::size_t& at) {
  std::int64_t ms =
      (number(s, at, 2) * 3600LL + number(s, at + 3, 2) * 60 + number(s, at + 6, 2)) * 1000;
  at += 8;
  if (at < s.size() && s[at] == '.') {
    std::string digits;
    for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at)
      digits += s[at];
    // Both pads and cuts: ".6" becomes "600" and ".5559" becomes "555".
    digits.resize(3, '0');  // finer digits are truncated
    ms += number(digits, 0, 3);
  }
  return ms;
}

// A date, time or date-time as milliseconds since an epoch, offsets applied; local values use
// the same arithmetic, so equal texts of one type give equal numbers.
std::int64_t moment(std::string s) {
  for (char& c : s) {
    if (c == 't' || c == ' ') c = 'T';
    if (c == 'z') c = 'Z';
  }
  std::size_t at = 0;
  std::int64_t ms = 0;
  // A dash at index 4 marks a leading date; a lone time such as "00:32:00.6" has a digit there.
  // The size test comes first so that the index exists.
  if (s.size() >= 10 && s[4] == '-') {
    ms = days_from_civil(number(s, 0, 4), number(s, 5, 2), number(s, 8, 2)) * 86400000;
    // Steps over the separator. For a bare date `at` equals the size, which skips both the time
    // and the offset.
    at = s.size() > 10 ? 11 : 10;
  }
  if (at < s.size()) ms += time_millis(s, at);
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    std::int64_t offset = (number(s, at + 1, 2) * 60LL + number(s, at + 4, 2)) * 60000;
    // Local time minus its offset is UTC: 17:45 at -08:00 has 28800000 ms added and becomes 01:45
    // of the next day. A `Z` is no sign, so it leaves `ms` as it is.
    ms -= s[at] == '-' ? -offset : offset;
  }
  return ms;
}

bool scalars_equal(const std::string& type, const std::string& a, const std::string& b) {
  if (type == "float") return floats_equal(a, b);
  if (type == "bool") return lower(a) == lower(b);
  // The prefix covers "datetime", "datetime-local" and "date-local". Types not named here compare
  // as exact text, so the integers "1" and "01" differ.
  if (type.starts_with("date") || type == "time-local") return moment(a) == moment(b);
  return a == b;
}

std::string difference(const Json& got, const Json& want, const std::string& where);

std::string object_difference(const Json& got, const Json& want, const std::string& where) {
  // With unique keys, equal counts plus every wanted key being found mean equal key sets. Key
  // order is therefore ignored.
  if (got.members.size() != want.members.size()) {
    return fmt::format("{}: {} keys instead of {}", where, got.members.size(), want.members.size());
  }
  for (const auto& [key, value] : want.members) {
    const Json* other = member(got, key);
    if (other == nullptr) return fmt::format("{}: key `{}` missing", where, key);
    if (auto d = difference(*other, value, where + "." + key); !d.empty()) return d;
  }
  return {};
}

std::string difference(const Json& got, const Json& want, const std::string& where) {
  // Scalars are objects too, so they must be caught before the object branch, which would compare
  // their value texts without the rules for their type.
  if (is_scalar(want) || is_scalar(got)) {
    if (!is_scalar(want) || !is_scalar(got)) return where + ": scalar against non-scalar";
    const std::string& type = member(want, "type")->text;
    const std::string& a = member(got, "value")->text;
    const std::string& b = member(want, "value")->text;
    if (member(got, "type")->text != type || !scalars_equal(type, a, b)) {
      return fmt::format("{}: got {} `{}`, want {} `{}`", where, member(got, "type")->text, a, type,
                         b);
    }
    return {};
  }
  if (got.kind != want.kind) return where + ": kinds differ";
  if (got.kind == Json::Kind::Object) return object_difference(got, want, where);
  if (got.items.size() != want.items.size()) return where + ": array lengths differ";
  for (std::size_t i = 0; i < got.items.size(); ++i) {
    if (auto d = difference(got.items[i], want.items[i], fmt::format("{}[{}]", where, i));
        !d.empty())
      return d;
  }
  return {};
}

}  // namespace

// `$` stands for the root; deeper places extend it, as in `$.t[0].b`.
std::string tagged_difference(const Json& got, const Json& want) {
  return difference(got, want, "$");
}

}  // namespace vantor::config::testing

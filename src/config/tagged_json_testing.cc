// The tagged JSON printer and reader of the compliance tests. Test code only.
#include "config/tagged_json_testing.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "config/toml.h"
#include "platform/utf8.h"

namespace vantor::config::testing {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

// fmt picks the shortest digits that read back as the same double. The sign of a NaN is dropped,
// which floats_equal ignores as well.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

std::string datetime_text(const toml::Datetime& dt) {
  std::string out;
  if (dt.date) out += fmt::format("{:04}-{:02}-{:02}", dt.date->year, dt.date->month, dt.date->day);
  if (dt.date && dt.time) out += 'T';
  if (const auto& t = dt.time) {
    out += fmt::format("{:02}:{:02}:{:02}", t->hour, t->minute, t->second);
    if (t->fraction_digits > 0) {
      // Nine padded digits are cut to the number kept from the source: 120000000 with three digits
      // gives ".120".
      out += '.' + fmt::format("{:09}", t->nanosecond)
                       .substr(0, static_cast<std::size_t>(t->fraction_digits));
    }
  }
  if (const auto& o = dt.offset) {
    // The sign is written apart from the magnitude, so -480 gives "-08:00" and -30 gives "-00:30",
    // where the hour alone could not carry the sign.
    int m = o->minutes < 0 ? -o->minutes : o->minutes;
    out += o->z ? "Z" : fmt::format("{}{:02}:{:02}", o->minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

std::string_view datetime_type(const toml::Datetime& dt) {
  // The offset is tested first because a value with an offset has a date and a time too and would
  // otherwise be called local.
  if (dt.offset) return "datetime";
  if (dt.date && dt.time) return "datetime-local";
  return dt.date ? "date-local" : "time-local";
}

void append_value(std::string& out, const toml::Value& v);

void append_table(std::string& out, const toml::Table& t) {
  out += '{';
  for (const toml::Entry& e : t.entries()) {
    // A written value ends in `}` or `]`, so a last character of `{` can only be this table's own
    // opening brace, meaning no entry has been written yet.
    if (out.back() != '{') out += ',';
    append_json_string(out, e.key);
    out += ':';
    append_value(out, e.value);
  }
  out += '}';
}

// `type` is inserted as it stands and must need no escaping; `value` is escaped.
void append_scalar(std::string& out, std::string_view type, std::string_view value) {
  out += fmt::format("{{\"type\":\"{}\",\"value\":", type);
  append_json_string(out, value);
  out += '}';
}

void append_value(std::string& out, const toml::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.data)) return append_scalar(out, "string", *s);
  if (auto* i = std::get_if<std::int64_t>(&v.data))
    return append_scalar(out, "integer", fmt::format("{}", *i));
  if (auto* f = std::get_if<double>(&v.data)) return append_scalar(out, "float", float_text(*f));
  if (auto* b = std::get_if<bool>(&v.data))
    return append_scalar(out, "bool", *b ? "true" : "false");
  if (auto* d = std::get_if<toml::Datetime>(&v.data))
    return append_scalar(out, datetime_type(*d), datetime_text(*d));
  if (auto* t = std::get_if<toml::Table>(&v.data)) return append_table(out, *t);
  out += '[';
  // Array is the one alternative left here; std::get would throw for another.
  for (const toml::Value& item : std::get<toml::Array>(v.data).items) {
    if (out.back() != '[') out += ',';
    append_value(out, item);
  }
  out += ']';
}

// Recursive descent with `pos_` as the shared cursor. Each read method consumes its part and
// returns false at the first error, leaving a half-filled result that read_document discards. A
// reader serves one document.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<Json> read_document() {
    Json out;
    if (!read_value(out)) return std::nullopt;
    skip_ws();
    // Text after the first value, as in `{} {}`, makes the whole document unreadable.
    if (pos_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos)
      ++pos_;
  }
  // Skips whitespace even when the character does not match, which does no harm between tokens but
  // would lose characters inside a string.
  bool eat(char c) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Anything but an object or array must start with a quote, so bare numbers, true, false and null
  // fail in read_string.
  bool read_value(Json& out) {
    if (eat('{')) return read_object(out);
    if (eat('[')) return read_array(out);
    out.kind = Json::Kind::String;
    return read_string(out.text);
  }

  bool read_object(Json& out) {
    out.kind = Json::Kind::Object;
    if (eat('}')) return true;
    do {
      // The references stay valid during the nested read, because that grows only the vectors
      // inside `value`. Repeated keys are all kept, in order.
      auto& [key, value] = out.members.emplace_back();
      if (!read_string(key) || !eat(':') || !read_value(value)) return false;
    } while (eat(','));
    // A trailing comma fails, since the loop then demands another key.
    return eat('}');
  }

  bool read_array(Json& out) {
    out.kind = Json::Kind::Array;
    if (eat(']')) return true;
    do {
      if (!read_value(out.items.emplace_back())) return false;
    } while (eat(','));
    return eat(']');
  }

  bool read_hex4(std::uint32_t& cp) {
    if (pos_ + 4 > text_.size()) return false;
    auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, cp, 16);
    pos_ += 4;
    // from_chars stops at the first non-hex character, so the end test rejects text such as "00g1"
    // that would otherwise yield 0.
    return ec == std::errc{} && end == text_.data() + pos_;
  }

  bool read_unicode_escape(std::string& out) {
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!text_.substr(pos_).starts_with("\\u")) return false;
      pos_ += 2;
      if (!read_hex4(low)) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    platform::append_utf8(out, cp);
    return true;
  }

  bool read_escape(std::string& out) {
    // The backslash is already consumed; it may have been the last character of the text.
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_++];
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return read_unicode_escape(out);
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      default:
        return false;
    }
  }

  bool read_string(std::string& out) {
    if (!eat('"')) return false;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      // Escapes are handled before the loop looks for the next quote, so an escaped quote does not
      // end the string. Other bytes are copied unchanged.
      if (c != '\\') {
        out += c;
      } else if (!read_escape(out)) {
        return false;
      }
    }
    // The loop stops only at a quote or at the end, so eat has no whitespace to skip here and
    // fails just for an unterminated string.
    return eat('"');
  }

  std::string_view text_;
  // Index of the next unread byte, never beyond the size of `text_`.
  std::size_t pos_ = 0;
};

}  // namespace

std::string to_tagged_json(const toml::Table& doc) {
  std::string out;
  append_table(out, doc);
  return out;
}

// The result owns its strings, so `text` need not outlive the call.
std::optional<Json> parse_json(std::string_view text) { return JsonReader(text).read_document(); }

}  // namespace vantor::config::testing

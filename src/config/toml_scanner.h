// The TOML reader's cursor over the document text, and how it words a syntax error: an
// "invalid {rule}" line, an "expected {alternatives}" line and a note, whichever are present.
// Internal to the reader; one per parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::config::toml {

// Alternatives of an "expected" line in display form.
std::string lit(char c);              // `=`; newline; '`'; `\t`
std::string lit(std::string_view s);  // `true`
inline constexpr std::string_view kDigit = "digit";

// Characters that TOML forbids outside strings' escapes: controls other than tab, and DEL.
inline bool is_control(int c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_bare_key_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  void advance(std::size_t n = 1) { pos_ += n; }
  // The byte `ahead` bytes on (0..255), or -1 past the end.
  int peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : -1;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  // Skips spaces and tabs.
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }

  // Records why reading stopped at `pos` and returns false, for `return s.fail(...)`.
  bool fail(std::size_t pos, std::string_view rule, std::vector<std::string> expected = {},
            std::string_view note = {});
  // A control character at `pos` where `rule` does not allow one.
  bool fail_control(std::size_t pos, std::string_view rule);

  std::size_t failure_pos() const { return failure_pos_; }
  const std::string& failure_reason() const { return failure_reason_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t failure_pos_ = 0;
  std::string failure_reason_;
};

}  // namespace vantor::config::toml

// Texts of the command line as lists of styled fragments, and their rendering with or without
// escape sequences. Plain values; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace vantor::cli_text {

// What a fragment stands for; each role has a fixed look (see `style_of`).
enum class Role {
  Plain,
  ErrorLabel,   // "error:"
  Heading,      // "Usage:", "Options:"
  Literal,      // program and option names
  Placeholder,  // value names and "[OPTIONS]"
  Valid,        // "tip:", suggestions, accepted values
  Invalid,      // the offending word or value
};

struct Fragment {
  Role role;
  std::string text;
};

// A whole text, in order. Adjacent fragments may share a role.
class Text {
 public:
  Text& add(Role role, std::string_view text);
  Text& plain(std::string_view text) { return add(Role::Plain, text); }
  const std::vector<Fragment>& fragments() const { return fragments_; }

 private:
  std::vector<Fragment> fragments_;
};

// The look of `role`: bold red, bold underlined, bold, none, green or yellow.
platform::TextStyle style_of(Role role);

// The text without any escape sequence.
std::string render_plain(const Text& text);

// The text with SGR sequences: before each styled fragment its attributes (1 bold, 4 underline)
// then its colour (31, 32, 33), after it the reset ESC[0m. Unstyled and empty fragments get none.
std::string render_sgr(const Text& text);

}  // namespace vantor::cli_text

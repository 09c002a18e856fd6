// The command-line parser with the texts it writes. The bytes are the process's argument list
// as POSIX hands it over: words split at NUL bytes, program name first, any bytes in a word.
#include <array>
#include <string>
#include <variant>
#include <vector>

#include "fuzz.h"
#include "main/args.h"
#include "platform/utf8.h"

namespace {

using vantor::fuzz::require;

// Every escape sequence the coloured rendering adds. A word may hold the same bytes; they are
// removed from both renderings alike.
constexpr std::array<std::string_view, 6> kSgr = {"\x1b[1m",  "\x1b[4m",  "\x1b[31m",
                                                  "\x1b[32m", "\x1b[33m", "\x1b[0m"};

std::string without_sgr(std::string text) {
  for (std::string_view seq : kSgr) {
    for (std::size_t at = text.find(seq); at != std::string::npos; at = text.find(seq, at)) {
      text.erase(at, seq.size());
    }
  }
  return text;
}

// Words as the platform layer makes them: invalid UTF-8 is replaced and marked.
// No bytes give no words at all, as from a process started without a program name.
std::vector<vantor::platform::ArgWord> words_of(std::string_view bytes) {
  std::vector<vantor::platform::ArgWord> words;
  if (bytes.empty()) return words;
  for (std::string_view raw : vantor::fuzz::split(bytes, '\0')) {
    if (vantor::platform::is_valid_utf8(raw)) {
      words.push_back({std::string(raw), true});
    } else {
      words.push_back({vantor::platform::to_utf8_lossy(raw), false});
    }
  }
  return words;
}

void check_exit(const vantor::main::ParseExit& exit) {
  using vantor::platform::Stream;
  require((exit.stream == Stream::Out && exit.exit_code == 0) ||
              (exit.stream == Stream::Err && exit.exit_code == 2),
          "help and version go to standard output with 0, errors to standard error with 2");
  std::string plain = vantor::cli_text::render_plain(exit.text);
  std::string sgr = vantor::cli_text::render_sgr(exit.text);
  require(!plain.empty() && plain.back() == '\n', "a text ends with a line break");
  require(vantor::platform::is_valid_utf8(plain), "a text is valid UTF-8");
  require(without_sgr(sgr) == without_sgr(plain), "colour adds only escape sequences");
}

void check_args(const vantor::main::Args& args) {
  for (const auto& path : {args.config_path, args.log_dir}) {
    require(!path || vantor::platform::is_valid_utf8(*path), "a path option holds valid text");
  }
}

}  // namespace

int vantor_fuzz_cli(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<vantor::platform::ArgWord> words = words_of(bytes);
  vantor::main::ParseOutcome outcome = vantor::main::parse_words(words);
  if (const auto* args = std::get_if<vantor::main::Args>(&outcome)) {
    check_args(*args);
  } else {
    check_exit(std::get<vantor::main::ParseExit>(outcome));
  }
  return 0;
}

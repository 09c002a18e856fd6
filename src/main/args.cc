#include "main/args.h"

#include <array>
#include <string_view>
#include <vector>

#include "cli_text/help.h"
#include "cli_text/options.h"
#include "cli_text/usage_error.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace vantor::main {
namespace {

using cli_text::Option;
using platform::ArgWord;

constexpr std::array kLevels = {logging::Level::Error, logging::Level::Warn, logging::Level::Info,
                                logging::Level::Debug, logging::Level::Trace};

// An option value and whether it is valid text.
struct Value {
  std::string text;
  bool valid;
};

// A value option whose value is, or would be, the next word.
struct Pending {
  Option option;
  std::optional<Value> value;
};

std::string program_name(std::span<const ArgWord> words) {
  if (words.empty()) return std::string(cli_text::kCommandName);
  auto name = platform::path_file_name(words[0].text);
  // Separators are ASCII, so a replacement character in the last component of an invalid word
  // stands for an invalid part of that component.
  if (!name || (!words[0].valid && name->find("\xEF\xBF\xBD") != std::string::npos)) {
    return std::string(cli_text::kCommandName);
  }
  return *name;
}

// The next word becomes a pending option's value unless it looks like an option or "--".
bool taken_as_value(std::string_view word) {
  return word != "--" && !(word.size() > 1 && word[0] == '-');
}

ParseExit error(cli_text::Text text) {
  return ParseExit{platform::Stream::Err, std::move(text), 2};
}

class Walker {
 public:
  explicit Walker(std::string program) : program_(std::move(program)) {}
  ParseOutcome run(std::span<const ArgWord> words);

 private:
  std::optional<ParseExit> on_word(const ArgWord& w);
  std::optional<ParseExit> on_long(const ArgWord& w);
  std::optional<ParseExit> on_short(const ArgWord& w);
  std::optional<ParseExit> on_option(Option o, std::optional<std::string_view> attached,
                                     bool valid);
  std::optional<ParseExit> on_flag(Option o, std::optional<std::string_view> attached);
  std::optional<ParseExit> complete_pending();
  std::optional<ParseExit> complete(Option o, std::optional<Value> value);
  std::optional<ParseExit> store(Option o, const std::string& text);

  std::string program_;
  Args args_;
  std::optional<Pending> pending_;
  std::vector<Option> recorded_;  // value options past the missing and repeated checks
  std::array<bool, 3> completed_{};
  bool options_ended_ = false;
};

ParseOutcome Walker::run(std::span<const ArgWord> words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const ArgWord& w = words[i];
    if (!options_ended_ && pending_ && !pending_->value && taken_as_value(w.text)) {
      pending_->value = Value{w.text, w.valid};
      continue;
    }
    if (auto exit = on_word(w)) return std::move(*exit);
  }
  if (auto exit = complete_pending()) return std::move(*exit);
  return args_;
}

// Words that are errors themselves (unknown options, stray words, flags with a value) win over
// the error of the option they complete, so theirs is dropped.
std::optional<ParseExit> Walker::on_word(const ArgWord& w) {
  std::string_view text = w.text;
  if (!options_ended_ && text == "--") {
    options_ended_ = true;
    return complete_pending();
  }
  if (!options_ended_ && text.starts_with("--")) return on_long(w);
  if (!options_ended_ && text.size() > 1 && text[0] == '-') return on_short(w);
  (void)complete_pending();
  return error(cli_text::unknown_argument(program_, text));
}

std::optional<ParseExit> Walker::on_long(const ArgWord& w) {
  std::string_view body = std::string_view(w.text).substr(2);
  std::size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  std::optional<std::string_view> attached;
  if (eq != std::string_view::npos) attached = body.substr(eq + 1);
  std::optional<Option> o = cli_text::option_by_long_name(name);
  if (!o) {
    // The usage line lists what was recorded, so the waiting option is completed first.
    (void)complete_pending();
    return error(cli_text::unknown_long_option(program_, name, recorded_));
  }
  return on_option(*o, attached, w.valid);
}

std::optional<ParseExit> Walker::on_short(const ArgWord& w) {
  std::string_view rest = std::string_view(w.text).substr(1);
  std::string_view letter = rest.substr(0, platform::decode_utf8(rest).size);
  rest.remove_prefix(letter.size());
  std::optional<Option> o = cli_text::option_by_letter(letter);
  if (!o) {
    (void)complete_pending();
    return error(cli_text::unknown_argument(program_, std::string("-").append(letter)));
  }
  std::optional<std::string_view> attached;
  if (cli_text::takes_value(*o) && !rest.empty()) {
    attached = rest.starts_with('=') ? rest.substr(1) : rest;
  }
  return on_option(*o, attached, w.valid);
}

// `valid` is the whole word's; a known option's name is ASCII, so it speaks for the value.
std::optional<ParseExit> Walker::on_option(Option o, std::optional<std::string_view> attached,
                                           bool valid) {
  if (!cli_text::takes_value(o)) return on_flag(o, attached);
  if (auto exit = complete_pending()) return exit;
  if (attached) return complete(o, Value{std::string(*attached), valid});
  pending_ = Pending{o, std::nullopt};
  return std::nullopt;
}

std::optional<ParseExit> Walker::on_flag(Option o, std::optional<std::string_view> attached) {
  if (attached) {
    // A waiting option does not count for the usage line; its own error is dropped.
    return error(cli_text::unexpected_value(program_, *attached, o, !recorded_.empty()));
  }
  if (auto exit = complete_pending()) return exit;
  cli_text::Text text =
      o == Option::Help ? cli_text::help_text(program_) : cli_text::version_text();
  return ParseExit{platform::Stream::Out, std::move(text), 0};
}

std::optional<ParseExit> Walker::complete_pending() {
  if (!pending_) return std::nullopt;
  Pending p = std::move(*pending_);
  pending_.reset();
  return complete(p.option, std::move(p.value));
}

std::optional<ParseExit> Walker::complete(Option o, std::optional<Value> value) {
  if (!value) return error(cli_text::missing_value(o));
  bool& done = completed_[static_cast<std::size_t>(o)];
  if (done) {
    std::erase(recorded_, o);
    return error(cli_text::repeated_option(program_, o));
  }
  done = true;
  recorded_.push_back(o);
  if (!value->valid) return error(cli_text::invalid_text(program_));
  return store(o, value->text);
}

std::optional<ParseExit> Walker::store(Option o, const std::string& text) {
  if (o == Option::ConfigPath) args_.config_path = text;
  if (o == Option::LogDir) args_.log_dir = text;
  if (o != Option::LogLevel) return std::nullopt;
  if (text.empty()) return error(cli_text::missing_value(o));
  for (std::size_t i = 0; i < cli_text::kLevelNames.size(); ++i) {
    if (text == cli_text::kLevelNames[i]) {
      args_.log_level = kLevels[i];
      return std::nullopt;
    }
  }
  return error(cli_text::invalid_value(text, o));
}

}  // namespace

ParseOutcome parse_words(std::span<const ArgWord> words) {
  return Walker(program_name(words)).run(words);
}

}  // namespace vantor::main

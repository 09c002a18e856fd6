// The command's options as the texts show them: names, value names, help texts and the log
// level names. Constant data.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::cli_text {

// The options in listing order.
enum class Option { ConfigPath, LogLevel, LogDir, Help, Version };

inline constexpr std::array kOptions = {Option::ConfigPath, Option::LogLevel, Option::LogDir,
                                        Option::Help, Option::Version};

// The long names in listing order; suggestions are sought among them in this order.
inline constexpr std::array<std::string_view, 5> kLongNames = {"config-path", "log-level",
                                                               "log-dir", "help", "version"};

// The accepted log level names, most severe first.
inline constexpr std::array<std::string_view, 5> kLevelNames = {"error", "warn", "info", "debug",
                                                                "trace"};

inline constexpr std::string_view kCommandName = "vantor";
// The project version, set by the build.
inline constexpr std::string_view kVersion = VANTOR_VERSION;
inline constexpr std::string_view kAbout = "kelmora Coding BMW Proxy";

// "config-path" for ConfigPath, and so on.
std::string_view long_name(Option o);

// The short letter: 'c', 'l', 'd', 'h' or 'V'.
char short_letter(Option o);

// True for the three options that take a value.
bool takes_value(Option o);

// "CONFIG_PATH", "LOG_LEVEL" or "LOG_DIR"; empty for the two flags.
std::string_view value_name(Option o);

// The display form: "--config-path <CONFIG_PATH>", ..., "--help", "--version".
std::string display_form(Option o);

// The option with long name `name`, compared exactly.
std::optional<Option> option_by_long_name(std::string_view name);

// The option with short letter `letter`.
std::optional<Option> option_by_letter(std::string_view letter);

}  // namespace vantor::cli_text

// Failure values that end the program, and the report that prints them on standard error.
// A Failure is a plain value; its report settings are fixed when it is made.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantor::report {

// How a failure will be printed, decided from the environment and the console.
struct Settings {
  bool narrated = false;  // plain narrated layout instead of the graphical one
  int width = 80;         // wrap width in columns (graphical layout)
  bool unicode = true;    // Unicode glyphs rather than ASCII (graphical layout)
  bool colors = false;    // SGR colours (graphical layout)
};

// Reads the settings from the environment and the console as they are now.
Settings detect_settings();

// A failure: its message, the chain of causes (first is the direct cause) and optional help.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
  std::optional<std::string> help;
  Settings settings;
};

// Makes a failure whose settings are read from the environment now.
Failure make_failure(std::string message, std::vector<std::string> causes = {},
                     std::optional<std::string> help = std::nullopt);

// The report text for `f`, every part ended by a line feed, without the leading "Error: ".
std::string render(const Failure& f);

// Writes "Error: ", the report and one more line feed to standard error; failures ignored.
void print(const Failure& f);

}  // namespace vantor::report

// Failure values that end the program, and the report that prints them on standard error.
// A Failure is a plain value; its report settings are fixed when it is made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/settings.h"

namespace vantor::report {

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
// Graphical: the message after the error marker, each cause after its arrow, then the help,
// wrapped to the settings' width. Narrated: the texts as they are, one part per line. Accepts
// any content, empty texts included.
std::string render(const Failure& f);

// What `print` writes: "Error: ", the report and one more line feed.
std::string output_text(const Failure& f);

// Writes `output_text(f)` to standard error in one piece; failures ignored.
void print(const Failure& f);

}  // namespace vantor::report

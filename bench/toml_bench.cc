// Cost of reading a large configuration file: the TOML document alone, and the document read
// into Config. The generated file holds [[proxy]] sections with comments and keys that the
// schema ignores, after a table of other value kinds.
//
//   build/release/toml_bench [entries]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "config/schema.h"
#include "config/toml.h"

namespace {

std::string generate(long entries) {
  std::string text =
      "# generated benchmark configuration\ntitle = \"bench\"\n"
      "[meta]\nlimits = { max = 1_000_000, ratio = 0.75, since = 2024-01-31T08:00:00Z }\n"
      "tags = [\"a\", 'b', \"\"\"c\"\"\", [1, 2.5, true]]\n\n";
  for (long i = 0; i < entries; ++i) {
    text += fmt::format(
        "[[proxy]]\n# entry {}\nlisten = \"127.0.0.1:{}\"\nconnect = 'backend-{}.example:443'\n"
        "weight = {}\nnote = \"\"\"line one\\nline two\"\"\"\n\n",
        i, 10000 + i % 50000, i, i % 7);
  }
  return text;
}

template <class F>
double milliseconds(int runs, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  long entries = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const std::string text = generate(entries);
  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  constexpr int kRuns = 5;

  bool ok = true;
  double parse_ms = milliseconds(kRuns, [&] { ok = ok && vantor::config::toml::parse(text); });
  double config_ms = milliseconds(kRuns, [&] { ok = ok && vantor::config::read_config(text); });
  if (!ok) {
    fmt::print(stderr, "the generated configuration did not read\n");
    return 1;
  }
  fmt::print("{} entries, {:.1f} MiB\n", entries, mib);
  fmt::print("toml::parse   {:8.1f} ms  {:7.1f} MiB/s\n", parse_ms, mib / parse_ms * 1000.0);
  fmt::print("read_config   {:8.1f} ms  {:7.1f} MiB/s\n", config_ms, mib / config_ms * 1000.0);
  return 0;
}

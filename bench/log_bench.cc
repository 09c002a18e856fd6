// Cost of one log line through the installed sink: an INFO line inside both spans, written to
// standard error (run with 2>/dev/null so that the terminal is not measured), and a DEBUG line
// suppressed by the INFO threshold. With a directory argument the file output is on as well.
//
//   build/release/log_bench 2>/dev/null
//   build/release/log_bench /tmp/log-bench 2>/dev/null
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "logging/install.h"
#include "logging/log.h"

namespace {

using vantor::logging::Level;
using vantor::logging::Span;

template <class F>
double nanoseconds_per_call(long calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) f(i);
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> log_dir;
  if (argc > 1) log_dir = argv[1];
  auto installed = vantor::logging::install_log_outputs(Level::Info, log_dir);
  if (!installed) return 1;

  const Span tcp = Span::make("TCP", {{"listen", "0.0.0.0:8080"}, {"connect", "10.0.0.5:80"}});
  const Span handler = Span::make("handler", {}, tcp);

  // Warm up: the per-thread buffer grows to the longest line once.
  vantor::logging::log(Level::Info, "vantor::proxy", handler, "warm-up {}", 0);

  constexpr long kWritten = 200'000;
  const double info = nanoseconds_per_call(kWritten, [&](long i) {
    vantor::logging::log(Level::Info, "vantor::proxy", handler,
                         "Proxy 0.0.0.0:8080 connected to upstream 10.0.0.5:80 ({})", i);
  });
  constexpr long kSuppressed = 50'000'000;
  const double debug = nanoseconds_per_call(kSuppressed, [&](long i) {
    vantor::logging::log(Level::Debug, "vantor::proxy", handler, "suppressed {}", i);
  });

  installed->reset();  // lets the file writer finish before the numbers are shown
  fmt::print("INFO line written{}: {:.1f} ns/line ({} lines)\n",
             log_dir ? " to stderr and file" : " to stderr", info, kWritten);
  fmt::print("DEBUG line suppressed: {:.2f} ns/line ({} lines)\n", debug, kSuppressed);
  return 0;
}

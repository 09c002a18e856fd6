#include "main/app.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "cli_text/options.h"
#include "cli_text/output.h"
#include "config/config.h"
#include "logging/file_note.h"
#include "logging/console_output.h"
#include "logging/install.h"
#include "logging/log.h"
#include "main/args.h"
#include "main/forwarding.h"
#include "main/load.h"
#include "main/monitoring.h"
#include "main/runtime.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "report/failure.h"

namespace vantor::main {
namespace {

constexpr std::string_view kTarget = "vantor";

// The waits for Ctrl-C and for reload requests, shared with the handlers' threads. It is never
// freed: those threads live until the process ends.
struct Requests {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  bool pressed = false;
  // Requests that come before the forwarders run, or while a reload runs, leave this set: they
  // make one reload once the main sequence waits, or one more after the running one.
  bool reload = false;
  // Set while the main sequence waits: ends, at the Ctrl-C itself, a reload's wait for the file
  // or for a lookup, wherever that reload runs.
  std::function<void()> end_waits;
};

Requests& requests() {
  static Requests* state = new Requests();
  return *state;
}

// Takes a Ctrl-C only while the main sequence waits for one; otherwise the system's default
// handling ends the process.
bool take_ctrl_c() {
  Requests& s = requests();
  std::lock_guard lock(s.mu);
  if (!s.waiting) return false;
  s.waiting = false;
  s.pressed = true;
  if (s.end_waits) s.end_waits();
  s.cv.notify_all();
  return true;
}

// Taken at any time: a request that comes before the main sequence waits is kept for it, and
// one that comes once it has stopped waiting (it is on its way out) is never read.
void take_reload() {
  Requests& s = requests();
  std::lock_guard lock(s.mu);
  s.reload = true;
  s.cv.notify_all();
}

// Lets a Ctrl-C end the waits of `forwarding` itself, for as long as this exists: the handler's
// threads never see `forwarding` once it may be gone.
class EndWaitsOnCtrlC {
 public:
  explicit EndWaitsOnCtrlC(Forwarding& forwarding) {
    set([&forwarding] { forwarding.stop_waits(); });
  }
  ~EndWaitsOnCtrlC() { set(nullptr); }
  EndWaitsOnCtrlC(const EndWaitsOnCtrlC&) = delete;
  EndWaitsOnCtrlC& operator=(const EndWaitsOnCtrlC&) = delete;

 private:
  static void set(std::function<void()> end_waits) {
    Requests& s = requests();
    std::lock_guard lock(s.mu);
    s.end_waits = std::move(end_waits);
  }
};

// Serves the reload requests, one after another, until Ctrl-C is pressed. A request that comes
// during a reload makes one more once it is done.
void serve_reloads(Forwarding& forwarding, Monitoring& monitoring,
                   const std::string& config_path) {
  Requests& s = requests();
  std::unique_lock lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&s] { return s.pressed || s.reload; });
    if (s.pressed) return;
    s.reload = false;
    lock.unlock();
    monitoring.notify_reloading(forwarding.listening_entries());
    forwarding.reload(config_path);
    monitoring.notify_ready(forwarding.listening_entries());
    lock.lock();
  }
}

// Registers for Ctrl-C (reload requests are registered for at the very start) and waits for
// it while a thread of its own serves the reloads. Waiting starts before the registration, so
// a Ctrl-C that arrives in between is not lost, and a reload request kept from before is
// served at once. A Ctrl-C takes effect at once, whatever a reload does: its wait for the file
// or for a lookup ends, and it returns without changing more.
Result<void, report::Failure> serve_until_ctrl_c(Forwarding& forwarding, Monitoring& monitoring,
                                                 const std::string& config_path) {
  Requests& s = requests();
  {
    std::lock_guard lock(s.mu);
    s.waiting = true;
    s.pressed = false;
  }
  EndWaitsOnCtrlC hook(forwarding);
  // Installed at the start already: this only reads the outcome of that first call.
  auto registered = platform::on_reload(take_reload);
  if (registered) registered = platform::on_ctrl_c(take_ctrl_c);
  if (!registered) {
    std::lock_guard lock(s.mu);
    s.waiting = false;
    return Err{report::make_failure(platform::error_text(registered.error()))};
  }
  std::thread reloads;
  try {
    reloads = std::thread([&forwarding, &monitoring, &config_path] {
      serve_reloads(forwarding, monitoring, config_path);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the reloads are served here, and a Ctrl-C ends the one under way.
    serve_reloads(forwarding, monitoring, config_path);
    return {};
  }
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&s] { return s.pressed; });
  }
  reloads.join();
  return {};
}

// How the main sequence ended when it did not run until Ctrl-C: a failure to report, or a log
// file output that could not start.
using Ending = std::variant<report::Failure, logging::FileOutputFailure>;

// Everything from the console preparation to Ctrl-C. Locals are released in reverse order of
// declaration: the forwarders' controls and the configuration first, then the log guard, which
// flushes the file log.
Result<void, Ending> main_sequence(Runtime& rt, Args args) {
  if (auto console = platform::prepare_console(); !console) {
    return Err{Ending{report::make_failure(std::move(console.error()))}};
  }
  auto log_guard = logging::install_log_outputs(args.log_level, args.log_dir);
  if (!log_guard) {
    return Err{std::visit([](auto failure) { return Ending{std::move(failure)}; },
                          std::move(log_guard.error()))};
  }
  logging::log(logging::Level::Info, kTarget, "kelmoraproxy v{} starting...", cli_text::kVersion);
  // Before the first connection: a login's default soft limit would cap the connections far
  // below what the system allows the process.
  if (auto raised = platform::raise_descriptor_limit(); !raised) {
    logging::log(logging::Level::Debug, kTarget, "Could not raise the descriptor limit: {}",
                 platform::error_text(raised.error()));
  }
  // Found once: a reload reads the same file even when VANTOR_CONFIG has changed since.
  auto config_path = config::find_path(std::move(args.config_path));
  if (!config_path) return Err{Ending{config::to_failure(config_path.error())}};
  auto config = load_config(*config_path);
  if (!config) return Err{Ending{std::move(config.error())}};
  Monitoring monitoring;
  Forwarding forwarding(rt, &monitoring);
  if (auto started = forwarding.start(std::move(*config->proxy)); !started) {
    return Err{Ending{std::move(started.error())}};
  }
  // Once every entry has tried its bind: a scraper that reaches the endpoint finds the entries
  // listening that will.
  const int listening = forwarding.listening_entries();
  monitoring.configure(config->metrics);
  monitoring.notify_ready(listening);
  if (auto served = serve_until_ctrl_c(forwarding, monitoring, *config_path); !served) {
    return Err{Ending{std::move(served.error())}};
  }
  monitoring.notify_stopping(forwarding.listening_entries());
  logging::log(logging::Level::Info, kTarget, "Nothing left to do, exiting..");
  return {};
}

// A service has no console: its user reads the report in the log file, when there is one, and
// in the system's event log, which show text without a console's layout.
void print_failure(report::Failure failure, const std::optional<std::string>& log_dir) {
  if (platform::is_service()) {
    failure.settings.narrated = true;
    if (log_dir) logging::append_to_log_file(*log_dir, report::output_text(failure));
  }
  report::print(failure);
}

// Tells how the main sequence ended, and gives the exit code for it.
int report_ending(Ending ending, const std::optional<std::string>& log_dir) {
  if (auto* file = std::get_if<logging::FileOutputFailure>(&ending)) {
    logging::write_stderr_line(file->line);
    return 101;
  }
  print_failure(std::move(std::get<report::Failure>(ending)), log_dir);
  return 1;
}

// The whole program, as a console program or as a service's, to its exit code.
int program(int argc, char** argv) {
  // First of all: until it is registered a reload request ends the program (POSIX), and a
  // service manager may send one as soon as it has asked for the start. A failure is reported
  // once the forwarders run, where a failed Ctrl-C registration is.
  (void)platform::on_reload(take_reload);
  auto built = Runtime::make(platform::logical_processors());
  if (!built) {
    platform::write_stream(platform::Stream::Err,
                           fmt::format("Failed building the Runtime: {}\n", built.error()));
    return 101;
  }
  std::unique_ptr<Runtime> runtime = std::move(*built);
  ParseOutcome parsed = parse_words(platform::command_line(argc, argv));
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    cli_text::write_text(exit->stream, exit->text);
    return exit->exit_code;
  }
  Args args = std::move(std::get<Args>(parsed));
  std::optional<std::string> log_dir = args.log_dir;
  auto outcome = main_sequence(*runtime, std::move(args));
  // Drops every task where it stands and closes their sockets, before any report is printed.
  runtime.reset();
  if (!outcome) return report_ending(std::move(outcome.error()), log_dir);
  return 0;
}

}  // namespace

void run_program(int argc, char** argv) {
  // The same program runs as a service when the service manager started it, with the options
  // of the service's command line.
  auto code = platform::run_as_service([argc, argv] { return program(argc, argv); });
  // Threads may still run (the log file writer, a lookup), so no static destructor may.
  platform::end_process(code ? *code : program(argc, argv));
}

}  // namespace vantor::main

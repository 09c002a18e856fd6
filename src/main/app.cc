#include "main/app.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/strand.hpp>
#include <fmt/format.h>

#include "cli_text/options.h"
#include "config/config.h"
#include "logging/file_note.h"
#include "logging/install.h"
#include "logging/log.h"
#include "main/args.h"
#include "main/runtime.h"
#include "platform/platform.h"
#include "proxy/error.h"
#include "proxy/resolve.h"
#include "proxy/spawn.h"
#include "proxy/tcp.h"
#include "report/failure.h"

namespace vantor::main {
namespace {

constexpr std::string_view kTarget = "vantor";

// The wait for Ctrl-C, shared with the handler's thread. It is never freed: that thread lives
// until the process ends.
struct CtrlC {
  std::mutex mu;
  std::condition_variable pressed_cv;
  bool waiting = false;
  bool pressed = false;
};

CtrlC& ctrl_c() {
  static CtrlC* state = new CtrlC();
  return *state;
}

// Takes a Ctrl-C only while the main sequence waits for one; otherwise the system's default
// handling ends the process.
bool take_ctrl_c() {
  CtrlC& s = ctrl_c();
  std::lock_guard lock(s.mu);
  if (!s.waiting) return false;
  s.waiting = false;
  s.pressed = true;
  s.pressed_cv.notify_all();
  return true;
}

// Registers for Ctrl-C and blocks until it is pressed. Waiting starts with the registration,
// so an event that arrives in between is not lost.
Result<void, report::Failure> wait_for_ctrl_c() {
  CtrlC& s = ctrl_c();
  {
    std::lock_guard lock(s.mu);
    s.waiting = true;
    s.pressed = false;
  }
  if (auto registered = platform::on_ctrl_c(take_ctrl_c); !registered) {
    std::lock_guard lock(s.mu);
    s.waiting = false;
    return Err{report::make_failure(platform::error_text(registered.error()))};
  }
  std::unique_lock lock(s.mu);
  s.pressed_cv.wait(lock, [&s] { return s.pressed; });
  return {};
}

std::vector<proxy::AddressRange> to_ranges(const std::vector<config::AddressRange>& ranges) {
  std::vector<proxy::AddressRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back({r.address, r.prefix});
  return out;
}

// What the forwarders of `entry` hand on about their clients.
proxy::ClientPolicy client_policy(const config::Proxy& entry) {
  proxy::ClientPolicy policy;
  if (entry.allow) policy.allow = to_ranges(*entry.allow);
  policy.deny = to_ranges(entry.deny);
  switch (entry.proxy_protocol) {
    case config::ProxyProtocol::none:
      policy.header = proxy::HeaderVersion::none;
      break;
    case config::ProxyProtocol::v1:
      policy.header = proxy::HeaderVersion::v1;
      break;
    case config::ProxyProtocol::v2:
      policy.header = proxy::HeaderVersion::v2;
      break;
  }
  return policy;
}

// One forwarder per resolved listen address, in configuration order and, within an entry, in
// the resolver's order. Entries whose listen text cannot be resolved are logged and skipped; a
// lookup that cannot run at all (no thread for it) ends start-up.
Result<std::vector<proxy::Tcp>, report::Failure> make_forwarders(
    const std::vector<config::Proxy>& entries, Runtime& rt) {
  std::vector<proxy::Tcp> forwarders;
  for (const config::Proxy& entry : entries) {
    auto looked_up = proxy::resolve_blocking(entry.listen, rt.io().get_executor(), rt.pool());
    if (!looked_up) {
      return Err{report::make_failure(fmt::format("Failed to resolve {}", entry.listen),
                                      {proxy::error_text(looked_up.error())})};
    }
    const proxy::Lookup& addresses = *looked_up;
    if (!addresses) {
      logging::log(logging::Level::Error, kTarget, "Failed to resolve {}: {}", entry.listen,
                   proxy::error_text(addresses.error()));
      continue;
    }
    for (const proxy::Endpoint& address : *addresses) {
      logging::log(logging::Level::Debug, kTarget, "Listen address {} resolved to {}", entry.listen,
                   proxy::to_text(address));
      forwarders.push_back(
          proxy::Tcp::make(address, entry.connect, rt.services(), client_policy(entry)));
    }
  }
  return forwarders;
}

// Everything from the console preparation to Ctrl-C. Locals are released in reverse order of
// declaration: the configuration first, then the log guard, which flushes the file log.
Result<void, report::Failure> main_sequence(Runtime& rt, Args args) {
  if (auto console = platform::prepare_console(); !console) {
    return Err{report::make_failure(std::move(console.error()))};
  }
  auto log_guard = logging::install_log_outputs(args.log_level, args.log_dir);
  if (!log_guard) return Err{std::move(log_guard.error())};
  logging::log(logging::Level::Info, kTarget, "kelmoraproxy v{} starting...", cli_text::kVersion);
  // Before the first connection: a login's default soft limit would cap the connections far
  // below what the system allows the process.
  if (auto raised = platform::raise_descriptor_limit(); !raised) {
    logging::log(logging::Level::Debug, kTarget, "Could not raise the descriptor limit: {}",
                 platform::error_text(raised.error()));
  }
  auto config = config::load(std::move(args.config_path));
  if (!config) return Err{config::to_failure(config.error())};
  if (!config->proxy) return Err{report::make_failure("No proxies defined in config")};
  auto forwarders = make_forwarders(*config->proxy, rt);
  if (!forwarders) return Err{std::move(forwarders.error())};
  // The forwarders task owns the list; nobody waits for it, and when every forwarder has
  // failed to bind the program still runs until Ctrl-C.
  proxy::spawn(asio::make_strand(rt.io()), proxy::run_forwarders(std::move(*forwarders)));
  if (auto waited = wait_for_ctrl_c(); !waited) return Err{std::move(waited.error())};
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

int run_program(int argc, char** argv) {
  auto built = Runtime::make(platform::logical_processors());
  if (!built) {
    platform::write_stream(platform::Stream::Err,
                           fmt::format("Failed building the Runtime: {}\n", built.error()));
    return 101;
  }
  std::unique_ptr<Runtime> runtime = std::move(*built);
  Args args = Args::parse(platform::command_line(argc, argv));
  std::optional<std::string> log_dir = args.log_dir;
  auto outcome = main_sequence(*runtime, std::move(args));
  // Drops every task where it stands and closes their sockets, before any report is printed.
  runtime.reset();
  if (!outcome) {
    print_failure(std::move(outcome.error()), log_dir);
    return 1;
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // The same program runs as a service when the service manager started it, with the options
  // of the service's command line.
  if (auto code = platform::run_as_service([argc, argv] { return run_program(argc, argv); })) {
    return *code;
  }
  return run_program(argc, argv);
}

}  // namespace vantor::main

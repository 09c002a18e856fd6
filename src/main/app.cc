// Temporary main sequence without forwarding.
#include "main/app.h"

#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "logging/install.h"
#include "main/args.h"
#include "platform/platform.h"
#include "report/failure.h"

namespace vantor::main {

int run(int argc, char** argv) {
  auto words = platform::command_line(argc, argv);
  Args args = Args::parse(words);
  auto guard = logging::install_log_outputs(args.log_level, args.log_dir);
  if (!guard) {
    report::print(guard.error());
    return 1;
  }
  logging::log(logging::Level::Info, "vantor", "kelmoraproxy v{} starting...", "1.0.0");
  auto config = config::load(args.config_path);
  if (!config) {
    report::print(config::to_failure(config.error()));
    return 1;
  }
  if (!config->proxy) {
    report::print(report::make_failure("No proxies defined in config"));
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto reg = platform::on_ctrl_c([&] {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
    return true;
  });
  if (!reg) return 1;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop; });
  logging::log(logging::Level::Info, "vantor", "Nothing left to do, exiting..");
  return 0;
}

}  // namespace vantor::main

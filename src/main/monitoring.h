// What the program tells those who watch it: the metrics endpoint that `[metrics]` asks for,
// with the registry of what it shows, and the service manager's notifications (ready,
// reloading, stopping). Used from the main sequence's thread only; the endpoint serves on a
// thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "metrics/registry.h"
#include "metrics/server.h"

namespace vantor::main {

class Monitoring {
 public:
  Monitoring();

  metrics::Registry& registry() { return registry_; }

  // Serves the endpoint that `wanted` describes from now on: starts it, moves it when its
  // listen text or client lists changed, or stops it when it is absent.
  void configure(const std::optional<config::Metrics>& wanted);
  // A reload has ended, well or not.
  void reloaded(bool ok);

  // The service manager's notifications, each with a status line built from `listening`
  // entries and the connections open now.
  void notify_ready(int listening);
  void notify_reloading(int listening);
  void notify_stopping(int listening);

 private:
  std::string status(int listening);

  metrics::Registry registry_;
  std::unique_ptr<metrics::Server> server_;
};

// Seconds since the Unix epoch now.
double unix_time_now();

}  // namespace vantor::main

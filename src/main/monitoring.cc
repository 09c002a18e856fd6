/*
 * Keeps the metrics server in step with the configuration and words the messages for the service
 * manager. configure() compares the endpoint wanted with the one being served and replaces the
 * server only when they differ, while the registry stays the same object throughout. Each
 * notification puts its own state line before the shared status() line.
 */
#include "main/monitoring.h"

#include <fmt/format.h>

#include <chrono>

#include "cli_text/options.h"
#include "main/client_ranges.h"
#include "platform/service_notify.h"

namespace vantor::main {
namespace {

metrics::Endpoint endpoint_of(const config::Metrics& m) {
  metrics::Endpoint e;
  e.listen = m.listen;
  if (m.allow) e.policy.allow = to_ranges(*m.allow);
  e.policy.deny = to_ranges(m.deny);
  return e;
}

}  // namespace

double unix_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Monitoring::Monitoring() : registry_(std::string(cli_text::kVersion), unix_time_now()) {}

void Monitoring::configure(const std::optional<config::Metrics>& wanted) {
  if (!wanted) {
    server_.reset();
    return;
  }
  metrics::Endpoint at = endpoint_of(*wanted);
  // An unchanged endpoint keeps its server, so a reload that leaves it alone does not close its
  // sockets.
  if (server_ && server_->endpoint() == at) return;
  // The old sockets close first, so that the new endpoint may take the same address.
  server_.reset();
  // The server is given registry_, which is declared before server_ and so is destroyed after it.
  server_ = metrics::Server::start(at, registry_);
}

void Monitoring::reloaded(bool ok) { registry_.reloaded(ok, unix_time_now()); }

std::string Monitoring::status(int listening) {
  const std::uint64_t open = registry_.open_connections();
  // Each count picks its own singular or plural: 1 entry and 3 connections give "STATUS=1 entry
  // listening, 3 connections".
  return fmt::format("STATUS={} {} listening, {} {}", listening,
                     listening == 1 ? "entry" : "entries", open,
                     open == 1 ? "connection" : "connections");
}

void Monitoring::notify_ready(int listening) {
  platform::notify_service_manager(fmt::format("READY=1\n{}", status(listening)));
}

void Monitoring::notify_reloading(int listening) {
  platform::notify_service_manager(fmt::format(
      "RELOADING=1\nMONOTONIC_USEC={}\n{}", platform::monotonic_microseconds(), status(listening)));
}

void Monitoring::notify_stopping(int listening) {
  platform::notify_service_manager(fmt::format("STOPPING=1\n{}", status(listening)));
}

}  // namespace vantor::main

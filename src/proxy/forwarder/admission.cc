// Whether a forwarder takes the client it has just accepted, and the lines of an accept, for
// both ways of accepting.
#include <system_error>

#include "proxy/error.h"
#include "proxy/forwarder/accepting.h"
#include "proxy/forwarder/behind_balancer.h"

namespace vantor::proxy::forwarder {

bool admitted(const Endpoint& peer, const Target& target) {
  if (target.policy->proxy_senders) return listed_balancer(peer, target);
  return serves(peer, target);
}

// A refusal is logged at DEBUG: every probe of a scan is refused, and at INFO or above they
// would bury the lines that matter.
bool serves(const Endpoint& peer, const Target& target) {
  if (admits(*target.policy, peer.address())) return true;
  target.refusals->add(Refusal::denied);
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, target.span,
                 "Downstream {} refused by the allow and deny lists of {}", to_text(peer),
                 target.route->listen_text);
  }
  return false;
}

// The peer's text is made only for a line that is written: a suppressed line costs nothing.
// Behind a balancer the line waits for the header, which names the client.
void log_accepted(const Endpoint& peer, const Target& target) {
  if (target.policy->proxy_senders) return;
  if (logging::enabled(logging::Level::Debug)) {
    logging::log(logging::Level::Debug, kTarget, target.span, "Downstream {} connected to {}",
                 to_text(peer), target.route->listen_text);
  }
}

void log_no_delay_failure(const std::error_code& ec, const Target& target) {
  logging::log(logging::Level::Warn, kTarget, target.span,
               "Failed to set TCP_NODELAY on downstream connection: {}", error_text(ec));
}

void log_accept_failure(const std::error_code& ec, const Target& target) {
  if (is_resource_shortage(ec)) count_accept_pause(target.route->meters);
  logging::log(logging::Level::Error, kTarget, target.span,
               "{} -> {}: Could not accept connection: {}", target.route->listen_text,
               target.route->connect, error_text(ec));
}

}  // namespace vantor::proxy::forwarder

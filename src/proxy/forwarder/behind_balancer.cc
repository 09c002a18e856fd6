/*
 * Takes a connection from its balancer to the relay. The sender is checked at accept time by
 * listed_balancer(); relay_behind_balancer() then reads the header, settles who the client is, has
 * serves() judge it, logs it and relays, in that order. Each refusal adds one to the target's
 * counts and, at DEBUG, writes one line. The task owns the socket until it moves it into the
 * relay, so a refusal within the task closes it there.
 */
#include "proxy/forwarder/behind_balancer.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "proxy/error.h"
#include "proxy/forwarder/accepting.h"
#include "proxy/forwarder/header_intake.h"

namespace vantor::proxy {
namespace {

using forwarder::kTarget;

// Refusals are logged at DEBUG, as the allow and deny lists' are: a scan would bury the lines
// that matter at any higher level.
void log_refusal(const Endpoint& sender, const Target& target, std::string_view reason) {
  logging::log(logging::Level::Debug, kTarget, target.span, "Downstream {} refused by {}: {}",
               to_text(sender), target.route->listen_text, reason);
}

Refusal refusal_of(IntakeFault f) {
  switch (f) {
    case IntakeFault::missing:
      return Refusal::header_missing;
    case IntakeFault::malformed:
      return Refusal::header_malformed;
    case IntakeFault::too_long:
      return Refusal::header_too_long;
    case IntakeFault::truncated:
      return Refusal::header_truncated;
    case IntakeFault::late:
      break;
  }
  // Reached by `late`, which breaks out of the switch, so the function returns a value on every
  // path.
  return Refusal::header_late;
}

// `why` is read for a malformed header only, `error` and `received` for a truncated one only.
std::string reason_text(const IntakeFailure& f) {
  switch (f.fault) {
    case IntakeFault::missing:
      return "no PROXY header";
    case IntakeFault::malformed:
      return fmt::format("malformed PROXY header: {}", f.why);
    case IntakeFault::too_long:
      return fmt::format("PROXY header longer than {} bytes", kV1HeaderMax);
    case IntakeFault::truncated: {
      // An unset error means that the sender ended the stream itself: 16 bytes and then the end
      // give "closed after 16 bytes of a PROXY header".
      const std::string ended = f.error ? error_text(f.error) : "closed";
      if (f.received == 0) return fmt::format("{} before any PROXY header", ended);
      return fmt::format("{} after {} bytes of a PROXY header", ended, f.received);
    }
    case IntakeFault::late:
      break;
  }
  return fmt::format("no whole PROXY header within {} s", kHeaderDeadline.count());
}

void refuse_header(const Endpoint& sender, const Target& target, const IntakeFailure& f) {
  // Counted at every log level; only the text below depends on DEBUG.
  target.refusals->add(refusal_of(f.fault));
  if (logging::enabled(logging::Level::Debug)) log_refusal(sender, target, reason_text(f));
}

// The accept line, for the client the header named, and through which balancer it came.
void log_accepted(const Endpoint& client, const Endpoint& sender, bool named,
                  const Target& target) {
  if (!logging::enabled(logging::Level::Debug)) return;
  // Without addresses in the header the client is the sender, so a "through" part would repeat it.
  if (!named) {
    return logging::log(logging::Level::Debug, kTarget, target.span,
                        "Downstream {} connected to {}", to_text(sender),
                        target.route->listen_text);
  }
  logging::log(logging::Level::Debug, kTarget, target.span,
               "Downstream {} connected to {} through {}", to_text(client),
               target.route->listen_text, to_text(sender));
}

}  // namespace

bool listed_balancer(const Endpoint& sender, const Target& target) {
  if (listed_sender(*target.policy, sender.address())) return true;
  target.refusals->add(Refusal::unlisted_sender);
  if (logging::enabled(logging::Level::Debug)) {
    log_refusal(sender, target, "not a balancer that accept_proxy_protocol lists");
  }
  return false;
}

asio::awaitable<void> relay_behind_balancer(Socket connection, Endpoint sender,
                                            std::shared_ptr<const Target> target,
                                            BlockingPool* pool, logging::Span span) {
  auto reading = read_proxy_header(connection, kHeaderDeadline);
  auto header = co_await std::move(reading);
  std::error_code ignored;
  if (!header) {
    refuse_header(sender, *target, header.error());
    connection.close(ignored);
    co_return;
  }
  // A header without addresses leaves both as set here: the balancer itself is judged as the
  // client, and `local` stays empty.
  Endpoint client = sender;
  std::optional<Endpoint> local;
  if (header->addresses) {
    client = header->addresses->source;
    local = header->addresses->destination;
  }
  // Calls serves(), not admitted(): with `proxy_senders` set, the latter would look the client up
  // among the balancers.
  if (!forwarder::serves(client, *target)) {
    connection.close(ignored);
    co_return;
  }
  log_accepted(client, sender, header->addresses.has_value(), *target);
  auto relaying =
      relay_connection(std::move(connection), client, target->route, pool, std::move(span), local);
  co_await std::move(relaying);
}

}  // namespace vantor::proxy

// What a forwarder's connections take from it as each is accepted, and the control through
// which a configuration reload stops the forwarder or sends its new clients elsewhere while it
// runs. A UDP entry's sockets have the same control.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "proxy/accept_pause.h"
#include "proxy/address.h"
#include "proxy/forwarder/client_policy.h"
#include "proxy/limits/copy_limits.h"
#include "proxy/meter.h"
#include "proxy/refusals.h"
#include "proxy/relay/relay.h"
#include "proxy/upstreams/group.h"

namespace vantor::proxy {

// What an entry allows each connection: the copy's limits and its time-outs as written.
struct ConnectionLimits {
  CopyLimits copy;
  std::string idle_text;
  std::string half_close_text;
};

// The route, policy and span of the clients a forwarder accepts from now on, and the counts of
// the clients it refused: its entry's meter's, which the entry's forwarders share, or without a
// meter its own, which one forwarder keeps across its targets.
struct Target {
  logging::Span span;
  std::shared_ptr<const Route> route;
  std::shared_ptr<const ClientPolicy> policy;
  std::shared_ptr<RefusalCounts> refusals;
};

// The controls of one forwarder, shared by every copy of its Forwarder and by its accept loops.
// Every member is safe from any thread.
//
// Contract, for any accept path that implements it:
// - stop() closes every listening socket of the forwarder, on every worker, each on the
//   executor that owns it, and returns once they are closed (bounded); a forwarder stopped
//   before it bound never listens. Connections already accepted are not touched and end as they
//   would have. Idempotent.
// - retarget() changes what the next accepted client gets; a connection takes the target once,
//   as it is accepted, and keeps its own shared pointers for its whole life.
// - wait_listening() tells whether the forwarder got a listening socket, once it has tried.
// - The control never owns a listening socket: an accept loop owns its own, so the sockets still
//   close where and when the run time releases the loops.
class ForwarderControl {
 public:
  // Closes the caller's listening socket of one accept loop on that socket's executor, then
  // calls `done`; calls `done` alone when the socket has gone already.
  using Closer = std::function<void(std::function<void()> done)>;

  // `span_name` names the span of the clients' lines after a retarget: "TCP" or "UDP".
  explicit ForwarderControl(Target target, std::string span_name = "TCP")
      : target_(std::make_shared<const Target>(target)), span_name_(std::move(span_name)) {}

  // Call from a thread that runs none of the forwarder's executors: it waits for them.
  void stop();
  // Clients accepted from now on go to `connect`, under `policy`, and log in a span of the
  // control's name that names the new upstream. `upstreams` are the entry's, `connect` alone when
  // null. Their connections count to `meters`; `limits` say what they are allowed.
  void retarget(std::string connect, ClientPolicy policy, ConnectionLimits limits = {},
                std::shared_ptr<UpstreamGroup> upstreams = nullptr, RouteMeters meters = {});

  // For the accept loops. The current target, read once per accepted client.
  std::shared_ptr<const Target> target() const;
  // Whether stop() was called: an accept error is then the loop's end, not a fault.
  bool stopped() const;
  // Adds the closer of one listening socket; false after stop(), and then the caller closes
  // the socket itself and does not accept from it. The forwarder listens from now on, or, with
  // `confirmed` false, once listened() is called: its task ending first leaves it never
  // listening.
  bool add_listener(Closer close, bool confirmed = true);
  // Something accepts from a socket added unconfirmed: the forwarder listens.
  void listened();
  // For the forwarder's task as it ends: if no listening socket was added, none will be.
  void task_ended();

  // Waits until the forwarder has tried to listen, at the latest until `deadline`: true when a
  // listening socket was added (even if it has been stopped since), false when its task ended
  // without one (the address could not be bound). A forwarder still trying at the deadline
  // counts as listening, so that nobody starts its address a second time. Call from a thread
  // that runs none of the forwarder's executors.
  bool wait_listening(std::chrono::steady_clock::time_point deadline) const;

 private:
  enum class Listening { trying, yes, never };

  mutable std::mutex mu_;
  mutable std::condition_variable tried_;
  std::shared_ptr<const Target> target_;
  std::string span_name_;
  std::vector<Closer> closers_;
  bool stopped_ = false;
  Listening listening_ = Listening::trying;
};

// The target of a forwarder of `listen` whose clients go to `connect` under `policy`, with a
// span called `span_name` that names both. `upstreams` are the entry's, `connect` alone when
// null; `pause` is that of the forwarder's listening socket, the same whatever a reload does.
// Its connections count to `meters`, and `limits` say what each is allowed.
Target make_target(const Endpoint& listen, const std::string& connect, const ClientPolicy& policy,
                   std::shared_ptr<UpstreamGroup> upstreams, std::shared_ptr<AcceptPause> pause,
                   RouteMeters meters = {}, std::string_view span_name = "TCP",
                   std::shared_ptr<RefusalCounts> before = nullptr,
                   const ConnectionLimits& limits = {});

}  // namespace vantor::proxy

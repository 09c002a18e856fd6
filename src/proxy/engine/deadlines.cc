// The engine's connects that have a time limit: a timer per such connect, none for the others.
#include <asio/error.hpp>

#include "proxy/engine/parts.h"
#include "proxy/error.h"

namespace vantor::proxy {

using namespace engine;

// The timer belongs to the connect's record, so a handler that finds it gone knows the connect
// ended first, even when the timer had expired and its handler was queued by then.
void RelayEngine::limit_connect(SocketConnect& c, std::chrono::nanoseconds limit) {
  c.deadline = std::make_shared<asio::steady_timer>(io_, limit);
  std::weak_ptr<asio::steady_timer> timer = c.deadline;
  c.deadline->async_wait([this, record = &c, timer](std::error_code ec) {
    if (ec || !timer.lock()) return;
    time_out(record);
  });
}

void RelayEngine::time_out(SocketConnect* c) {
  std::unique_ptr<SocketConnect> owned(c);
  unlink(connects_, c);
  --live_;
  // Closing also takes it out of the poller, so its event never comes.
  platform::close_socket(c->socket);
  deliver(std::move(c->completion), ConnectOutcome(Err{make_error(Errc::timed_out)}));
  schedule();
}

}  // namespace vantor::proxy

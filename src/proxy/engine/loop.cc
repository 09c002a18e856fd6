// The engine's loop: waiting on its poller through the io_context, turns that take the
// poller's events and the links that used up their budget, and the end of the io_context.
#include "proxy/engine/engine.h"

#include <asio/error.hpp>
#include <utility>

#include "proxy/engine/parts.h"
#include "proxy/error.h"

namespace vantor::proxy {

using namespace engine;

namespace engine {
std::atomic<int> failing_allocations{0};
}  // namespace engine

asio::execution_context::id RelayEngine::id;

RelayEngine::RelayEngine(asio::io_context& io) : service(io), io_(io), waiter_(io) {
  auto made = platform::Poller::make();
  if (!made) return;
  std::error_code ec;
  // Asio waits on any descriptor through a socket object: the reactor only asks the kernel
  // whether the poller's handle is readable.
  waiter_.assign(asio::ip::tcp::v4(),
                 static_cast<asio::ip::tcp::socket::native_handle_type>(made->handle()), ec);
  if (!ec) poller_.emplace(std::move(*made));
  spare_.reserve(kSpareBuffers);
}

void RelayEngine::schedule() {
  if (live_ == 0 && ended_.empty()) {
    // Lets an io_context with nothing else to do run out.
    if (waiting_) waiter_.cancel();
    return;
  }
  // A link that ended outside a turn (its every connect failed at once) is freed by the next.
  if (!ready_.empty() || more_events_ || !ended_.empty()) {
    if (!posted_) {
      posted_ = true;
      asio::post(io_, [this] {
        posted_ = false;
        turn();
      });
    }
    return;
  }
  if (!waiting_) {
    waiting_ = true;
    waiter_.async_wait(asio::ip::tcp::socket::wait_read, [this](std::error_code ec) {
      waiting_ = false;
      if (ec == asio::error::operation_aborted) {
        schedule();  // a link may have come after the cancel
      } else {
        turn();
      }
    });
  }
}

void RelayEngine::turn() {
  // The links that used their budget before this turn; those that use it up in this one wait
  // for the next, so that every link with news has its turn first.
  batch_.swap(ready_);
  std::array<platform::Poller::Event, 64> events;
  const std::size_t n = poller_->poll(events);
  more_events_ = n == events.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = events[i];
    switch (kind_of(e.token)) {
      case kConnectTag:
        // One event per connect: the record goes with it.
        end_connect(record_of<SocketConnect>(e.token), e);
        break;
      case kListenTag:
        accept_from(*record_of<Listening>(e.token));
        break;
      default:
        on_event(*record_of<Link>(e.token), side_of(e.token), e);
    }
  }
  for (Link* l : batch_) {
    l->queued = false;
    if (!l->finished) advance_or_fail(*l);
  }
  batch_.clear();
  for (Link* l : ended_) delete l;
  ended_.clear();
  schedule();
}

// The io_context is going away with copies under way: their sockets are closed as they stand
// and their coroutines destroyed unresumed, as Asio does with its own pending operations.
void RelayEngine::shutdown() {
  free_links();
  free_connects();
  free_listening();
  // Its timer service may be made after this engine, and go before it.
  sweep_.reset();
  live_ = 0;
  std::error_code ignored;
  if (poller_) waiter_.release(ignored);
  poller_.reset();
}

RelayEngine* relay_engine(const asio::any_io_executor& ex) {
  if (!platform::Poller::supported()) return nullptr;
  // Only a plain io_context executor promises what the engine needs: one thread at a time,
  // and the same thread for every connection of that context.
  const auto* io_ex = ex.target<asio::io_context::executor_type>();
  if (!io_ex) return nullptr;
  auto& engine = asio::use_service<RelayEngine>(io_ex->context());
  return engine.usable() ? &engine : nullptr;
}

void fail_engine_allocations_for_testing(int n) { failing_allocations.store(n); }

}  // namespace vantor::proxy

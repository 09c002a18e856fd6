// The process-wide entry points: the threshold check, event dispatch to the installed sink or
// an active test capture, and the per-thread format buffers.
#include "logging/log.h"

#include <atomic>
#include <mutex>

#include "logging/sink.h"
#include "logging/span.h"
#include "platform/threads.h"

namespace vantor::logging {

struct ScopedCapture::State {
  Level threshold;
  mutable std::mutex mu;
  std::vector<CapturedEvent> events;
};

namespace {

constexpr int kNothing = -1;

// The most verbose level anything would take: the active capture's, else the sink's. Kept in
// one word so that `enabled` is a single load.
std::atomic<int> g_effective{kNothing};
std::atomic<const Sink*> g_sink{nullptr};
std::atomic<bool> g_capturing{false};

// Guards the capture slot and the updates of g_effective.
std::mutex g_capture_mu;
std::shared_ptr<ScopedCapture::State> g_capture;

int sink_threshold() {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink == nullptr ? kNothing : static_cast<int>(sink->threshold());
}

// Records the event when a capture is active; true when it did (or dropped it below the
// capture's threshold), so that it reaches no output.
bool capture(Level level, std::string_view target, const Span& span, fmt::string_view format,
             fmt::format_args args) {
  std::lock_guard lock(g_capture_mu);
  if (!g_capture) return false;
  if (level > g_capture->threshold) return true;
  CapturedEvent event{level, std::string(target), fmt::vformat(format, args), {}};
  if (span) event.span_names = span.record()->path_names();
  std::lock_guard inner(g_capture->mu);
  g_capture->events.push_back(std::move(event));
  return true;
}

// A thread's reusable buffers, made on its first line and freed as it ends: once they have
// grown to the longest line seen, formatting a line allocates nothing. Kept per thread by the
// system's slot, not a thread_local, so that a line logged by a later thread-exit cleanup
// makes new ones instead of using freed memory.
struct ThreadBuffers {
  fmt::memory_buffer message;
  fmt::memory_buffer line;
  bool busy = false;
};

void emit(const Sink& sink, ThreadBuffers& buffers, Level level, std::string_view target,
          const Span& span, fmt::string_view format, fmt::format_args args) {
  buffers.message.clear();
  fmt::vformat_to(fmt::appender(buffers.message), format, args);
  const Event event{level, target, span.record(),
                    std::string_view(buffers.message.data(), buffers.message.size())};
  sink.handle(event, buffers.line);
}

}  // namespace

bool enabled(Level level) {
  return static_cast<int>(level) <= g_effective.load(std::memory_order_relaxed);
}

void vlog(Level level, std::string_view target, const Span& span, fmt::string_view format,
          fmt::format_args args) {
  // A value that fails to format drops the line; nothing is reported.
  try {
    if (g_capturing.load(std::memory_order_acquire) && capture(level, target, span, format, args)) {
      return;
    }
    const Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->passes(level)) return;
    ThreadBuffers& buffers = platform::PerThread<ThreadBuffers>::mine();
    if (buffers.busy) {
      // An event emitted while formatting another one on this thread (from a formatter).
      ThreadBuffers fresh;
      return emit(*sink, fresh, level, target, span, format, args);
    }
    buffers.busy = true;
    struct Release {
      bool& busy;
      ~Release() { busy = false; }
    } release{buffers.busy};
    emit(*sink, buffers, level, target, span, format, args);
  } catch (...) {
  }
}

bool install_sink(std::unique_ptr<Sink> sink) {
  std::lock_guard lock(g_capture_mu);
  const Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
    return false;
  }
  // Never destroyed: threads may log until the process has ended.
  (void)sink.release();
  if (!g_capture) g_effective.store(sink_threshold());
  return true;
}

ScopedCapture::ScopedCapture(Level threshold) : state_(std::make_shared<State>()) {
  state_->threshold = threshold;
  std::lock_guard lock(g_capture_mu);
  g_capture = state_;
  g_capturing.store(true, std::memory_order_release);
  g_effective.store(static_cast<int>(threshold));
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capture.reset();
  g_capturing.store(false, std::memory_order_release);
  g_effective.store(sink_threshold());
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

}  // namespace vantor::logging

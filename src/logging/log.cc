// Minimal sink used until the full console and file outputs exist.
#include "logging/log.h"

#include <atomic>
#include <mutex>

#include "logging/install.h"
#include "platform/platform.h"

namespace vantor::logging {

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
  Span parent;
};

struct ScopedCapture::State {
  Level threshold;
  mutable std::mutex mu;
  std::vector<CapturedEvent> events;
};

namespace {
std::atomic<int> g_threshold{-1};
std::atomic<bool> g_installed{false};
std::mutex g_capture_mu;
std::shared_ptr<ScopedCapture::State> g_capture;
}  // namespace

Span Span::make(std::string_view name, std::vector<Field> fields, const Span& parent) {
  return Span(std::make_shared<const SpanRecord>(
      SpanRecord{std::string(name), std::move(fields), parent}));
}

bool enabled(Level level) {
  {
    std::lock_guard lock(g_capture_mu);
    if (g_capture) return level <= g_capture->threshold;
  }
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void vlog(Level level, std::string_view target, const Span& span, fmt::string_view format,
          fmt::format_args args) {
  std::string message = fmt::vformat(format, args);
  {
    std::lock_guard lock(g_capture_mu);
    if (g_capture) {
      std::vector<std::string> names;
      for (const SpanRecord* r = span.record(); r != nullptr; r = r->parent.record()) {
        names.insert(names.begin(), r->name);
      }
      std::lock_guard inner(g_capture->mu);
      g_capture->events.push_back({level, std::string(target), std::move(message), names});
      return;
    }
  }
  static constexpr const char* kLevels[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  platform::write_stream(platform::Stream::Err,
                         fmt::format("{} {}: {}\n", kLevels[static_cast<int>(level)], target,
                                     message));
}

ScopedCapture::ScopedCapture(Level threshold) : state_(std::make_shared<State>()) {
  state_->threshold = threshold;
  std::lock_guard lock(g_capture_mu);
  g_capture = state_;
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capture.reset();
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

struct LogGuard::State {};
LogGuard::LogGuard() = default;
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() = default;

Result<std::optional<LogGuard>, report::Failure> install_log_outputs(
    Level level, const std::optional<std::string>& log_dir) {
  if (g_installed.exchange(true)) {
    return Err{report::make_failure("a global default trace dispatcher has already been set")};
  }
  g_threshold.store(static_cast<int>(level));
  if (log_dir) return std::optional<LogGuard>(LogGuard{});
  return std::optional<LogGuard>{};
}

}  // namespace vantor::logging

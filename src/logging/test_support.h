// Helpers shared by the logging tests: the shared temporary directory, timestamp masking and a
// LineSink that a test can hold, inspect and make fail. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "logging/daily_file.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/temp_dir_testing.h"

namespace vantor::logging::testing {

using platform::testing::TempDir;

// Every log timestamp in `text` replaced by "<ts>", so that whole lines can be compared.
inline std::string mask_timestamps(const std::string& text) {
  static const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
  return std::regex_replace(text, kTimestamp, "<ts>");
}

inline std::string read_text(const std::string& path) {
  auto text = platform::read_file(path);
  return text ? *text : "<unreadable " + path + ">";
}

// What a ProbeSink saw, shared between the test and the worker thread that owns the sink.
struct Probe {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool hold = false;     // while set, writes wait (at most 10 s) before they complete
  bool waiting = false;  // a write is waiting on `hold`
  bool fail_flush = false;
  bool destroyed = false;

  void set_hold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    changed.notify_all();
  }
  // Waits at most 10 s for `done`, checked under the lock; returns its last value.
  template <class Pred>
  bool wait_until(Pred done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class ProbeSink final : public LineSink {
 public:
  explicit ProbeSink(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~ProbeSink() override {
    std::lock_guard lock(probe_->mu);
    probe_->destroyed = true;
    probe_->changed.notify_all();
  }
  Result<void, platform::OsError> write(std::string_view line) override {
    std::unique_lock lock(probe_->mu);
    probe_->waiting = true;
    probe_->changed.notify_all();
    probe_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !probe_->hold; });
    probe_->waiting = false;
    probe_->lines.emplace_back(line);
    return {};
  }
  Result<void, platform::OsError> flush() override {
    std::lock_guard lock(probe_->mu);
    if (probe_->fail_flush) return Err{platform::OsError{5}};
    return {};
  }

 private:
  std::shared_ptr<Probe> probe_;
};

}  // namespace vantor::logging::testing

/*
 * Tests the capture that stands in for the installed outputs, and the span records that events
 * carry. Events go through log or vlog into the live capture, and events() returns a copy of what
 * it holds so far. Captures share one process-wide slot, so no two of them may be alive at once.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/span.h"

namespace vantor::logging {
namespace {

TEST(ScopedCapture, RecordsEventsAtOrAboveItsThresholdWithTheirSpans) {
  ScopedCapture capture(Level::Info);
  EXPECT_TRUE(enabled(Level::Error));
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));

  const Span tcp = Span::make("TCP", {{"listen", "l"}, {"connect", "c"}});
  const Span handler = Span::make("handler", {}, tcp);
  log(Level::Warn, "vantor::proxy", handler, "peer {} gone", "1.2.3.4:5");
  log(Level::Debug, "vantor::proxy", handler, "not recorded");
  // vlog skips the `enabled` check that log makes, so here the capture's own threshold has to drop
  // the event: Trace (4) is above Info (2).
  vlog(Level::Trace, "vantor", Span{}, "not recorded either", fmt::make_format_args());
  log(Level::Info, "vantor", "plain {}", 7);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "vantor::proxy");
  EXPECT_EQ(events[0].message, "peer 1.2.3.4:5 gone");
  EXPECT_EQ(events[0].span_names, (std::vector<std::string>{"TCP", "handler"}));
  EXPECT_EQ(events[1].message, "plain 7");
  EXPECT_TRUE(events[1].span_names.empty());
}

TEST(Span, RecordsFieldsWhateverTheThresholdAndKeepsParentAlive) {
  Span child;
  {
    const Span tcp = Span::make("TCP", {{"listen", "[::1]:80"}, {"connect", "a\"b"}});
    child = Span::make("handler", {}, tcp);
  }
  // `tcp` has gone out of scope by now; the child's copy of it keeps the record alive.
  const SpanRecord* parent = child.record()->parent.record();
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->name, "TCP");
  EXPECT_EQ(parent->console_plain, "listen=\"[::1]:80\" connect=\"a\\\"b\"");
  EXPECT_EQ(parent->file, "listen: \"[::1]:80\", connect: \"a\\\"b\"");
  EXPECT_EQ(child.record()->console_plain, "");
}

TEST(Span, SharedAcrossThreadsWhileEventsAreEmitted) {
  ScopedCapture capture;
  const Span tcp = Span::make("TCP", {{"listen", "l"}, {"connect", "c"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tcp] {
      for (int i = 0; i < 200; ++i) {
        const Span handler = Span::make("handler", {}, tcp);
        log(Level::Info, "vantor::proxy", handler, "line {}", i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto events = capture.events();
  // 4 threads with 200 events each; an event lost under contention would show here.
  ASSERT_EQ(events.size(), 800u);
  for (const auto& e : events) {
    EXPECT_EQ(e.span_names, (std::vector<std::string>{"TCP", "handler"}));
  }
}

}  // namespace
}  // namespace vantor::logging

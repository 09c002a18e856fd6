/*
 * Checks the registry through the text that render gives: what appears at zero, which labels tell
 * entries apart, and what a reload keeps or drops. The tests move the counters by hand instead of
 * opening connections. Copies of an EntrySeries share their meter, group and gate by pointer, so a
 * change made through a test's local variable shows in the next render, and passing a copy again
 * counts as the same entry.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::metrics {
namespace {

// An address that `before` also has goes on with its state and counts, which the reload test below
// relies on; without `before` each upstream starts from zero.
std::shared_ptr<proxy::UpstreamGroup> group(const std::string& listen,
                                            std::vector<std::string> addresses,
                                            const proxy::UpstreamGroup* before = nullptr) {
  std::vector<proxy::UpstreamSpec> specs;
  for (std::string& a : addresses) specs.push_back({std::move(a)});
  return std::make_shared<proxy::UpstreamGroup>(listen, std::move(specs), proxy::GroupSettings{},
                                                before);
}

// The group is made first because it needs `listen`, which the return then moves away. Each call
// makes a new meter, so two entries with equal texts are still different ones to the registry.
EntrySeries entry(std::string listen, std::string upstream) {
  auto g = group(listen, {std::move(upstream)});
  return {std::move(listen), std::make_shared<proxy::EntryMeter>(), std::move(g), false, {}};
}

// The line feed keeps a value from matching a longer one: a line ending in 1 is not found in one
// ending in 10. The start is not anchored, so `line` should begin with the full series name.
bool shows(const std::string& text, std::string_view line) {
  return text.find(std::string(line) + "\n") != std::string::npos;
}

// The waits of an entry with max_connections, as its gate counts them; none without it.
TEST(MetricsRegistry, ShowsConnectionLimitWaitsOnlyForEntriesWithALimit) {
  Registry r("1.2.0", 100);
  EntrySeries limited = entry(":80", "a:1");
  auto gate = std::make_shared<proxy::ConnectionGate>(":80", 1);
  limited.gate = gate;
  EntrySeries open = entry(":81", "b:1");
  open.gate = std::make_shared<proxy::ConnectionGate>(":81", std::nullopt);
  r.set_entries({limited, open});
  EXPECT_TRUE(shows(r.render(), "vantor_connection_limit_waits_total{listen=\":80\"} 0"));
  ASSERT_TRUE(gate->try_enter());
  gate->taken();
  EXPECT_FALSE(gate->try_enter());  // the limit holds: the next client waits
  gate->leave();
  ASSERT_TRUE(gate->try_enter());
  gate->taken();
  const std::string text = r.render();
  // One refused try_enter is one wait. The leave and the second entry do not change it, as it
  // counts waits that happened, not clients waiting now.
  EXPECT_TRUE(shows(text, "vantor_connection_limit_waits_total{listen=\":80\"} 1")) << text;
  // A gate made with nullopt has no limit, so its series is absent rather than zero.
  EXPECT_EQ(text.find("vantor_connection_limit_waits_total{listen=\":81\"}"), std::string::npos);
  gate->leave();
}

TEST(MetricsRegistry, EveryKnownSeriesStartsAtZero) {
  Registry r("1.2.0", 100);
  r.set_entries({entry("127.0.0.1:80", "a:1")});
  std::string text = r.render();
  for (std::string_view line : {
           "vantor_build_info{version=\"1.2.0\"} 1",
           "vantor_start_time_seconds 100",
           "vantor_connections_total{listen=\"127.0.0.1:80\"} 0",
           "vantor_connections_active{listen=\"127.0.0.1:80\"} 0",
           "vantor_connections_refused_total{listen=\"127.0.0.1:80\",reason=\"policy\"} 0",
           "vantor_accept_pauses_total{listen=\"127.0.0.1:80\"} 0",
           "vantor_bytes_total{listen=\"127.0.0.1:80\",direction=\"upstream\"} 0",
           "vantor_bytes_total{listen=\"127.0.0.1:80\",direction=\"downstream\"} 0",
           "vantor_connection_duration_seconds_count{listen=\"127.0.0.1:80\"} 0",
           "vantor_upstream_connections_total{listen=\"127.0.0.1:80\",upstream=\"a:1\"} 0",
           "vantor_upstream_connections_active{listen=\"127.0.0.1:80\",upstream=\"a:1\"} 0",
           "vantor_upstream_connect_failures_total{listen=\"127.0.0.1:80\",upstream=\"a:1\"} 0",
           "vantor_upstream_connect_seconds_count{listen=\"127.0.0.1:80\",upstream=\"a:1\"} 0",
           "vantor_upstream_up{listen=\"127.0.0.1:80\",upstream=\"a:1\"} 1",
           "vantor_reloads_total{result=\"success\"} 0",
           "vantor_reloads_total{result=\"failure\"} 0",
           "vantor_config_last_reload_successful 1",
           "vantor_config_last_reload_success_timestamp_seconds 100",
       }) {
    EXPECT_TRUE(shows(text, line)) << line << "\n" << text;
  }
  // Failure, success, failure: two failures are counted, the last outcome is bad, and the success
  // time stays at 300 because the failure at 400 does not touch it.
  r.reloaded(false, 200);
  r.reloaded(true, 300);
  r.reloaded(false, 400);
  text = r.render();
  EXPECT_TRUE(shows(text, "vantor_reloads_total{result=\"failure\"} 2"));
  EXPECT_TRUE(shows(text, "vantor_config_last_reload_successful 0"));
  EXPECT_TRUE(shows(text, "vantor_config_last_reload_success_timestamp_seconds 300"));
}

TEST(MetricsRegistry, RepeatedListenTextsGetAnEntryLabel) {
  Registry r("1", 0);
  // The first `:80` keeps plain labels and the later one gets entry="2"; without it the two would
  // give the same series twice.
  r.set_entries({entry(":80", "a:1"), entry(":81", "b:1"), entry(":80", "c:1")});
  std::string text = r.render();
  EXPECT_TRUE(shows(text, "vantor_connections_total{listen=\":80\"} 0"));
  EXPECT_TRUE(shows(text, "vantor_connections_total{listen=\":80\",entry=\"2\"} 0"));
  EXPECT_TRUE(shows(text, "vantor_upstream_up{listen=\":80\",entry=\"2\",upstream=\"c:1\"} 1"));
}

TEST(MetricsRegistry, RemovedEntriesStayWhileConnectionsAreOpen) {
  Registry r("1", 0);
  EntrySeries kept = entry(":80", "a:1");
  EntrySeries removed = entry(":81", "b:1");
  removed.meter->tallies.mine()->accepted.add(1);  // one connection still open
  r.set_entries({kept, removed});
  // `:81` leaves the list with accepted 1 and closed 0, so it moves to the removed entries with
  // one connection open.
  r.set_entries({kept});
  EXPECT_TRUE(shows(r.render(), "vantor_connections_active{listen=\":81\"} 1"));
  EXPECT_EQ(r.open_connections(), 1u);
  removed.meter->tallies.mine()->closed.add(1);
  std::string text = r.render();
  EXPECT_EQ(text.find(":81"), std::string::npos) << text;
  EXPECT_TRUE(shows(text, "vantor_connections_total{listen=\":80\"} 0"));
}

TEST(MetricsRegistry, UpstreamSeriesAreTheGroupsOwnCounts) {
  Registry r("1", 0);
  EntrySeries e{":80", std::make_shared<proxy::EntryMeter>(), group(":80", {"a:1", "b:1", "c:1"}), false, {}};
  auto& b = *e.upstreams->member(1).state;
  b.connects.store(4);
  b.failures.store(2);
  b.live.store(1);
  // 3 ms is 0.003 s, above the 0.0025 bound and within 0.005, so the lower bucket stays 0 and the
  // next one shows 1.
  b.connect_time.observe(std::chrono::milliseconds(3));
  r.set_entries({e});
  std::string text = r.render();
  for (std::string_view line : {
           "vantor_upstream_connections_total{listen=\":80\",upstream=\"a:1\"} 0",
           "vantor_upstream_connections_total{listen=\":80\",upstream=\"b:1\"} 4",
           "vantor_upstream_connections_active{listen=\":80\",upstream=\"b:1\"} 1",
           "vantor_upstream_connect_failures_total{listen=\":80\",upstream=\"b:1\"} 2",
           "vantor_upstream_connect_seconds_bucket{listen=\":80\",upstream=\"b:1\",le=\"0.0025\"} "
           "0",
           "vantor_upstream_connect_seconds_bucket{listen=\":80\",upstream=\"b:1\",le=\"0.005\"} 1",
           "vantor_upstream_connect_seconds_count{listen=\":80\",upstream=\"c:1\"} 0",
           "vantor_upstream_up{listen=\":80\",upstream=\"c:1\"} 1",
       }) {
    EXPECT_TRUE(shows(text, line)) << line << "\n" << text;
  }
}

TEST(MetricsRegistry, AReloadKeepsKeptUpstreamsAndDropsRemovedOnesOnceIdle) {
  Registry r("1", 0);
  EntrySeries before{":80", std::make_shared<proxy::EntryMeter>(), group(":80", {"a:1", "b:1"}), false, {}};
  before.upstreams->member(0).state->connects.store(5);
  before.upstreams->member(1).state->live.store(1);  // one connection to b still open
  r.set_entries({before});
  // The meter is the same, so the entry is kept. `a:1` takes its state from the old group and
  // still shows 5, while `b:1` is missing from the new group and is shown only for its open
  // connection.
  EntrySeries after{before.listen, before.meter,
                    group(":80", {"a:1", "c:1"}, before.upstreams.get()), false, {}};
  r.set_entries({after});
  std::string text = r.render();
  EXPECT_TRUE(shows(text, "vantor_upstream_connections_total{listen=\":80\",upstream=\"a:1\"} 5"))
      << text;
  EXPECT_TRUE(shows(text, "vantor_upstream_connections_active{listen=\":80\",upstream=\"b:1\"} 1"))
      << text;
  EXPECT_TRUE(shows(text, "vantor_upstream_up{listen=\":80\",upstream=\"c:1\"} 1")) << text;
  before.upstreams->member(1).state->live.store(0);
  text = r.render();
  EXPECT_EQ(text.find("b:1"), std::string::npos) << text;
  // An upstream that comes back while its old connections are open shows its new counts alone.
  before.upstreams->member(1).state->live.store(1);
  r.set_entries({before});
  r.set_entries({after});
  // Built from `after`, which has no `b:1`, so the returning upstream gets a new state with live
  // 0. The old state still has live 1, and the expected 0 shows that it is no longer displayed;
  // `c:1` was idle and goes at once.
  EntrySeries again{before.listen, before.meter,
                    group(":80", {"a:1", "b:1"}, after.upstreams.get()), false, {}};
  r.set_entries({again});
  text = r.render();
  EXPECT_TRUE(shows(text, "vantor_upstream_connections_active{listen=\":80\",upstream=\"b:1\"} 0"))
      << text;
  EXPECT_EQ(text.find("c:1"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantor::metrics

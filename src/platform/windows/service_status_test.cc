/*
 * Runs ServiceStatusKeeper through tables of steps, with no service manager involved. The report
 * callback appends to a vector that is compared whole with the expected list, so a missing, extra
 * or misplaced report fails the case. One test covers changes of state, one the reload handler,
 * and one the checkpoints, where a hand-moved clock replaces the real one.
 */
#include "platform/windows/service_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantor::platform {
namespace {

// What a running service accepts without a reload handler: 0x1 | 0x4 | 0x100 = 0x105.
constexpr std::uint32_t kStopControls = kAcceptStop | kAcceptShutdown | kAcceptPreshutdown;
// The checkpoint of a pending state starts at 1. The wait hint is written out, so a change to
// kPendingWaitHintMs has to be made here and in kStopPending as well.
const ServiceStatus kStartPending{kServiceStartPending, 0, kNoError, 0, 1, 10000};
const ServiceStatus kRunning{kServiceRunning, kStopControls, kNoError, 0, 0, 0};
const ServiceStatus kStopPending{kServiceStopPending, 0, kNoError, 0, 1, 10000};
const ServiceStatus kStoppedOk{kServiceStopped, 0, kNoError, 0, 0, 0};

// For nonzero codes; a program that returns 0 is expected as kStoppedOk, with no service-specific
// error.
ServiceStatus stopped_with(std::uint32_t code) {
  return ServiceStatus{kServiceStopped, 0, kServiceSpecificError, code, 0, 0};
}

// One thing that happens to the service: the program starts, registers for stop, a control
// arrives, or the program returns.
struct Step {
  // `Stop` is the program's end, which calls stopped(); a stop request from the manager is a
  // `Control` step with kControlStop.
  enum Kind { Start, Run, Control, Stop } kind;
  std::uint32_t value = 0;  // the control, or the exit code
};

struct Case {
  std::string name;
  bool stop_taken;  // what the program's stop handler answers
  std::vector<Step> steps;
  std::vector<ServiceStatus> want_reports;
  std::vector<std::uint32_t> want_answers;  // to each control, in order
  // Counts the times the handler was asked, whatever it answered: the case where nobody takes the
  // stop still expects 1.
  int want_stop_calls;
};

// In the preshutdown case the first control moves the service to stop-pending, so the shutdown
// after it is answered kNoError without a second call to the handler or another report.
TEST(ServiceStatusKeeper, ReportsEachChangeOfState) {
  const Case kCases[] = {
      {"stop while running",
       true,
       {{Step::Start}, {Step::Run}, {Step::Control, kControlStop}, {Step::Stop, 0}},
       {kStartPending, kRunning, kStopPending, kStoppedOk},
       {kNoError},
       1},
      {"shutdown and preshutdown count as stop, once",
       true,
       {{Step::Start},
        {Step::Run},
        {Step::Control, kControlPreshutdown},
        {Step::Control, kControlShutdown},
        {Step::Stop, 0}},
       {kStartPending, kRunning, kStopPending, kStoppedOk},
       {kNoError, kNoError},
       1},
      {"start-up failure stops with the program's code",
       true,
       {{Step::Start}, {Step::Stop, 1}},
       {kStartPending, stopped_with(1)},
       {},
       0},
      {"usage error",
       true,
       {{Step::Start}, {Step::Stop, 2}},
       {kStartPending, stopped_with(2)},
       {},
       0},
      {"fatal error",
       true,
       {{Step::Start}, {Step::Stop, 101}},
       {kStartPending, stopped_with(101)},
       {},
       0},
      {"stop before running is not taken",
       true,
       {{Step::Start}, {Step::Control, kControlStop}, {Step::Stop, 0}},
       {kStartPending, kStoppedOk},
       {kNoError},
       0},
      {"stop nobody takes leaves the service running",
       false,
       {{Step::Start}, {Step::Run}, {Step::Control, kControlStop}},
       {kStartPending, kRunning},
       {kNoError},
       1},
      {"interrogate repeats the status",
       true,
       {{Step::Start},
        {Step::Control, kControlInterrogate},
        {Step::Run},
        {Step::Control, kControlInterrogate}},
       {kStartPending, kStartPending, kRunning, kRunning},
       {kNoError, kNoError},
       0},
      {"other controls are refused",
       true,
       {{Step::Start}, {Step::Run}, {Step::Control, 2 /* pause */}},
       {kStartPending, kRunning},
       {kCallNotImplemented},
       0},
      {"a second registration changes nothing",
       true,
       {{Step::Start}, {Step::Run}, {Step::Control, kControlStop}, {Step::Run}},
       {kStartPending, kRunning, kStopPending},
       {kNoError},
       1},
  };
  for (const Case& c : kCases) {
    std::vector<ServiceStatus> reports;
    std::vector<std::uint32_t> answers;
    int stop_calls = 0;
    // A fresh keeper for each case, so no state carries over. The default clock will do, because
    // this test never calls tick().
    ServiceStatusKeeper keeper([&](const ServiceStatus& s) { reports.push_back(s); });
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Start:
          keeper.starting();
          break;
        case Step::Run:
          // The handler refers to the loop's locals, which are declared before the keeper or
          // outlive it.
          keeper.running([&] {
            ++stop_calls;
            return c.stop_taken;
          });
          break;
        case Step::Control:
          answers.push_back(keeper.control(step.value));
          break;
        case Step::Stop:
          keeper.stopped(static_cast<int>(step.value));
          break;
      }
    }
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which one failed.
    EXPECT_EQ(reports, c.want_reports) << c.name;
    EXPECT_EQ(answers, c.want_answers) << c.name;
    EXPECT_EQ(stop_calls, c.want_stop_calls) << c.name;
  }
}

// The reload controls: what is accepted when, and which paramchange reaches the program.
TEST(ServiceStatusKeeper, HandsParamChangeToTheReloadHandler) {
  // Apart from Step's kinds, because here the moment the reload handler is registered is a step of
  // its own and the program's end is not needed.
  enum Kind { Start, Reloads, Run, Control };
  struct ReloadStep {
    Kind kind;
    std::uint32_t control = 0;
  };
  struct ReloadCase {
    std::string name;
    std::vector<ReloadStep> steps;
    std::vector<ServiceStatus> want_reports;
    std::vector<std::uint32_t> want_answers;
    int want_reloads;
  };
  // Differs from kRunning by the paramchange bit alone: 0x105 | 0x8 = 0x10D.
  const ServiceStatus running_reloads{kServiceRunning, kStopControls | kAcceptParamChange,
                                      kNoError, 0, 0, 0};
  // The order of `Reloads` and `Run` decides the reports. With `Reloads` first, the single running
  // report already carries the paramchange bit; with `Run` first, kRunning goes out and a second
  // running report adds the bit.
  const ReloadCase kCases[] = {
      {"each paramchange while running reaches the handler",
       {{Start}, {Reloads}, {Run}, {Control, kControlParamChange}, {Control, kControlParamChange}},
       {kStartPending, running_reloads},
       {kNoError, kNoError},
       2},
      {"a handler added while running is announced",
       {{Start}, {Run}, {Reloads}, {Control, kControlParamChange}},
       {kStartPending, kRunning, running_reloads},
       {kNoError},
       1},
      {"without a handler paramchange is refused",
       {{Start}, {Run}, {Control, kControlParamChange}},
       {kStartPending, kRunning},
       {kCallNotImplemented},
       0},
      {"before running paramchange is refused",
       {{Start}, {Reloads}, {Control, kControlParamChange}},
       {kStartPending},
       {kCallNotImplemented},
       0},
      {"once stopping paramchange is refused",
       {{Start}, {Reloads}, {Run}, {Control, kControlStop}, {Control, kControlParamChange}},
       {kStartPending, running_reloads, kStopPending},
       {kNoError, kCallNotImplemented},
       0},
  };
  for (const ReloadCase& c : kCases) {
    std::vector<ServiceStatus> reports;
    std::vector<std::uint32_t> answers;
    int reloads = 0;
    ServiceStatusKeeper keeper([&](const ServiceStatus& s) { reports.push_back(s); });
    for (const ReloadStep& step : c.steps) {
      switch (step.kind) {
        case Start:
          keeper.starting();
          break;
        case Reloads:
          keeper.serve_reloads([&] { ++reloads; });
          break;
        case Run:
          // Takes the stop, so that the last case really reaches stop-pending before its
          // paramchange arrives.
          keeper.running([] { return true; });
          break;
        case Control:
          answers.push_back(keeper.control(step.control));
          break;
      }
    }
    EXPECT_EQ(reports, c.want_reports) << c.name;
    EXPECT_EQ(answers, c.want_answers) << c.name;
    // Shows that a refused paramchange did not reach the handler all the same, which the answers
    // alone would not.
    EXPECT_EQ(reloads, c.want_reloads) << c.name;
  }
}

// Takes the status by value, so the shared constants stay unchanged.
ServiceStatus checkpoint(ServiceStatus s, std::uint32_t n) {
  s.check_point = n;
  return s;
}

// A clock that moves only when the test moves it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function holds `this`: the clock must outlive the keeper and stay where it is, or
  // the keeper would read a dead object.
  ServiceStatusKeeper::Clock clock() {
    return [this] { return now; };
  }
};

TEST(ServiceStatusKeeper, RaisesTheCheckPointWhileStartOrStopIsPending) {
  using std::chrono::milliseconds;
  // Each step moves the clock on by `after`, then lets something happen: a tick, or a change.
  struct TimedStep {
    milliseconds after;
    // Tick is the default, so a step written as {every} moves the clock on and then ticks.
    enum Kind { Tick, Run, Stop, Stopped } kind = Tick;
  };
  struct TimedCase {
    std::string name;
    std::vector<TimedStep> steps;
    std::vector<ServiceStatus> want_reports;
  };
  // 2000 ms and 500 ms, so `every - tick` is 1500 ms, one tick short of a checkpoint.
  const milliseconds every = kCheckPointEvery;
  const milliseconds tick = kTickEvery;
  // The slow start ticks at 500, 2000, 2500, 4000, 6000 and 12000 ms. Those at 500 and 2500 come
  // too early; the others raise the checkpoint to 2, 3, 4 and 5. The last gap spans three
  // intervals yet adds one, as a tick never catches up. In the third case the stop arrives at 2000
  // ms, so the tick at 3500 is too early and those at 4000 and 6000 report 2 and 3.
  const TimedCase kCases[] = {
      {"a slow start counts up every interval",
       {{tick}, {every - tick}, {tick}, {every - tick}, {every}, {every * 3}},
       {kStartPending, checkpoint(kStartPending, 2), checkpoint(kStartPending, 3),
        checkpoint(kStartPending, 4), checkpoint(kStartPending, 5)}},
      {"running stays as it is",
       {{every}, {milliseconds(0), TimedStep::Run}, {every}, {every * 10}},
       {kStartPending, checkpoint(kStartPending, 2), kRunning}},
      {"the interval starts again with each change of state",
       {{every - tick},
        {milliseconds(0), TimedStep::Run},
        {tick},
        {milliseconds(0), TimedStep::Stop},
        {every - tick},
        {tick},
        {every}},
       {kStartPending, kRunning, kStopPending, checkpoint(kStopPending, 2),
        checkpoint(kStopPending, 3)}},
      {"stopped stays as it is",
       {{every}, {milliseconds(0), TimedStep::Stopped}, {every}},
       {kStartPending, checkpoint(kStartPending, 2), kStoppedOk}},
  };
  for (const TimedCase& c : kCases) {
    FakeClock clock;
    std::vector<ServiceStatus> reports;
    ServiceStatusKeeper keeper([&](const ServiceStatus& s) { reports.push_back(s); },
                               clock.clock());
    // Comes before the clock first moves, so the first interval counts from time zero and each
    // expected list begins with kStartPending.
    keeper.starting();
    for (const TimedStep& step : c.steps) {
      // The clock moves before the action, so a change of state is stamped with the new time.
      clock.now += step.after;
      switch (step.kind) {
        case TimedStep::Tick:
          keeper.tick();
          break;
        case TimedStep::Run:
          keeper.running([] { return true; });
          break;
        case TimedStep::Stop:
          // Checked on the spot, as this table has no list of expected answers.
          EXPECT_EQ(keeper.control(kControlStop), kNoError) << c.name;
          break;
        case TimedStep::Stopped:
          keeper.stopped(0);
          break;
      }
    }
    EXPECT_EQ(reports, c.want_reports) << c.name;
  }
}

}  // namespace
}  // namespace vantor::platform

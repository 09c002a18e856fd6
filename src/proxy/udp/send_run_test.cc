/*
 * Runs send_run() against a scripted socket, with no real socket involved. Each row of a table
 * gives the run's length, how many datagrams a call takes and which indices fail; the row is
 * turned into a run and a FakeSocket, and a lambda hands the socket's send() to send_run() along
 * with judge(). The outcome's counts are then compared with the row, together with the indices
 * that went and the number of calls made.
 */
#include "proxy/udp/send_run.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace vantor::proxy::udp {
namespace {

using platform::OsError;
using platform::OutgoingDatagram;

// Failure codes of the fake socket, one per kind of failure.
constexpr int kFull = 11, kThisOne = 90, kGone = 111;

// Every code but the first two ends the socket, so kGone needs no test of its own.
Failure judge(OsError e) {
  if (e.code == kFull) return Failure::full;
  if (e.code == kThisOne) return Failure::this_one;
  return Failure::all;
}

// A socket that takes at most `per_call` datagrams a call and fails, with its code, each time
// a call starts at one of the datagrams in `fails`, or stops before it when it comes later.
struct FakeSocket {
  std::size_t per_call;
  std::map<std::size_t, int> fails;
  // Must point at the start of the whole run: send() gets only the rest of it and finds each
  // datagram's index by its distance from here.
  const OutgoingDatagram* first = nullptr;
  std::vector<std::size_t> sent;  // indices of the datagrams sent, in order
  int calls = 0;

  Result<std::size_t, OsError> send(std::span<const OutgoingDatagram> rest) {
    ++calls;
    auto at = static_cast<std::size_t>(rest.data() - first);
    std::size_t n = 0;
    for (; n < rest.size() && n < per_call; ++n) {
      // A failure is reported only for the datagram at the front. One found later cuts the call
      // short, and the next call starts at it and gets the error. With failures kThisOne at 1 and
      // kFull at 3 of five, the calls send 0, fail at 1, send 2 and fail at 3: four calls, one
      // failed, two dropped as full.
      if (auto f = fails.find(at + n); f != fails.end()) {
        if (n == 0) return Err{OsError{f->second}};
        break;
      }
      sent.push_back(at + n);
    }
    // With `per_call` 0 this is a success that took nothing, which send_run() must count as full
    // rather than try again.
    return n;
  }
};

TEST(SendRun, SendsInOrderAndDropsWhatFails) {
  struct Case {
    std::string name;
    std::size_t datagrams;
    std::size_t per_call;
    std::map<std::size_t, int> fails;
    std::vector<std::size_t> want_sent;
    std::size_t want_full, want_failed, want_abandoned;
    int want_calls;
    std::optional<int> want_ended_by;
  };
  // clang-format off
  const Case kCases[] = {
      {"empty run", 0, 64, {}, {}, 0, 0, 0, 0, std::nullopt},
      {"one call for the whole run", 5, 64, {}, {0, 1, 2, 3, 4}, 0, 0, 0, 1, std::nullopt},
      {"a socket that takes two a call", 5, 2, {}, {0, 1, 2, 3, 4}, 0, 0, 0, 3, std::nullopt},
      {"a socket that takes one a call", 3, 1, {}, {0, 1, 2}, 0, 0, 0, 3, std::nullopt},
      {"a datagram that fails mid-batch", 5, 64, {{2, kThisOne}}, {0, 1, 3, 4}, 0, 1, 0, 3,
       std::nullopt},
      {"the first and the last fail", 4, 64, {{0, kThisOne}, {3, kThisOne}}, {1, 2}, 0, 2, 0, 3,
       std::nullopt},
      {"a failure at a call's boundary", 4, 2, {{2, kThisOne}}, {0, 1, 3}, 0, 1, 0, 3,
       std::nullopt},
      {"a full buffer mid-batch drops the rest", 5, 64, {{3, kFull}}, {0, 1, 2}, 2, 0, 0, 2,
       std::nullopt},
      {"a full buffer at once drops all", 4, 64, {{0, kFull}}, {}, 4, 0, 0, 1, std::nullopt},
      {"a full buffer after a failed one", 5, 64, {{1, kThisOne}, {3, kFull}}, {0, 2}, 2, 1, 0,
       4, std::nullopt},
      {"a socket gone mid-batch", 4, 64, {{1, kGone}}, {0}, 0, 1, 2, 2, kGone},
      {"a socket gone at the last", 3, 64, {{2, kGone}}, {0, 1}, 0, 1, 0, 2, kGone},
      {"a socket that takes none", 3, 0, {}, {}, 3, 0, 0, 1, std::nullopt},
  };
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<char, 16> bytes{};
    std::vector<OutgoingDatagram> run;
    // Sizes run 1, 2, 3 and so on, so that the byte total depends on which datagrams went: 0, 1, 3
    // and 4 give 1 + 2 + 4 + 5 = 12.
    for (std::size_t i = 0; i < c.datagrams; ++i) run.push_back({bytes.data(), i + 1});
    // Built after the run is filled, since a growing vector can move its elements and leave
    // `first` dangling.
    FakeSocket socket{c.per_call, c.fails, run.data(), {}, 0};
    RunOutcome out = send_run(
        run, [&](std::span<const OutgoingDatagram> rest) { return socket.send(rest); }, judge);
    EXPECT_EQ(socket.sent, c.want_sent);
    std::size_t want_bytes = 0;
    for (std::size_t i : c.want_sent) want_bytes += i + 1;
    EXPECT_EQ(out.sent, c.want_sent.size());
    EXPECT_EQ(out.sent_bytes, want_bytes);
    EXPECT_EQ(out.full, c.want_full);
    EXPECT_EQ(out.failed, c.want_failed);
    EXPECT_EQ(out.abandoned, c.want_abandoned);
    // Each datagram ends in exactly one count; a socket gone at index 1 of four gives 1 sent, 1
    // failed and 2 abandoned.
    EXPECT_EQ(out.sent + out.full + out.failed + out.abandoned, c.datagrams);
    EXPECT_EQ(socket.calls, c.want_calls);
    EXPECT_EQ(out.ended_by.has_value(), c.want_ended_by.has_value());
    if (out.ended_by && c.want_ended_by) {
      EXPECT_EQ(out.ended_by->code, *c.want_ended_by);
    }
  }
}

}  // namespace
}  // namespace vantor::proxy::udp

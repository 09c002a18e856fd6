/*
 * Checks that counts made on separate threads add up when read, that thread indexes are reused,
 * and that histogram buckets and connection tallies land where they should. The reader sums
 * whichever per-thread tallies exist, so the tests never depend on which slot a thread got.
 */
#include "proxy/meter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantor::proxy {
namespace {

std::uint64_t total_accepted(const EntryMeter& m) {
  std::uint64_t sum = 0;
  m.tallies.each([&](const EntryTallies& t) { sum += t.accepted.read(); });
  return sum;
}

TEST(Meter, ThreadsCountApartAndTheReaderSumsThem) {
  EntryMeter meter;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10000; ++n) meter.tallies.mine()->accepted.add(1);
    });
  }
  // Joining first makes every relaxed store visible to the sum. Eight threads fit in the 64 or
  // more slots, so none share a tally and no add is lost.
  for (auto& t : threads) t.join();
  EXPECT_EQ(total_accepted(meter), 80000u);
}

TEST(Meter, EndedThreadsLeaveTheirIndexToNewOnes) {
  std::size_t first = 0;
  std::thread([&] { first = thread_tally_index(); }).join();
  std::size_t second = 0;
  // The first thread gave its index back as it exited, before join returned, and the lowest free
  // index is handed out first.
  std::thread([&] { second = thread_tally_index(); }).join();
  EXPECT_EQ(first, second);
}

TEST(Meter, HistogramPutsEachLengthInTheFirstBucketThatHoldsIt) {
  struct Case {
    std::chrono::microseconds length;
    std::size_t bucket;
  };
  // Bounds are inclusive: 1000 us equals the first bound, 0.001 s, and stays in bucket 0, while
  // 1001 us moves to bucket 1.
  const Case kCases[] = {{std::chrono::microseconds(0), 0},
                         {std::chrono::microseconds(1000), 0},
                         {std::chrono::microseconds(1001), 1},
                         {std::chrono::seconds(86400), kDurationBounds.size() - 1},
                         {std::chrono::seconds(86401), kDurationBounds.size()}};
  for (const Case& c : kCases) {
    HistogramTallies<kDurationBounds.size()> h;
    h.observe(c.length, kDurationBounds);
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
      EXPECT_EQ(h.buckets[i].read(), i == c.bucket ? 1u : 0u) << c.length.count() << " " << i;
    }
    EXPECT_EQ(h.sum_ns.read(), static_cast<std::uint64_t>(c.length.count()) * 1000);
  }
}

TEST(Meter, ConnectionTallyCountsAcceptAndClose) {
  RouteMeters meters{std::make_shared<EntryMeter>()};
  {
    ConnectionTally tally(meters);
    EXPECT_EQ(total_accepted(*meters.entry), 1u);
  }
  std::uint64_t closed = 0, lengths = 0;
  meters.entry->tallies.each([&](const EntryTallies& t) {
    closed += t.closed.read();
    for (const Tally& b : t.duration.buckets) lengths += b.read();
  });
  EXPECT_EQ(closed, 1u);
  EXPECT_EQ(lengths, 1u);
  // A named object, because the tally keeps a reference to its meters and reads it again when
  // destroyed.
  const RouteMeters none;
  ConnectionTally nothing(none);  // without a meter it counts nothing
}

}  // namespace
}  // namespace vantor::proxy

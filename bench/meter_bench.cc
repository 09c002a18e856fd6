// What the meters add to the relay's work, per call on one thread: a byte count as the engine
// adds it (its thread's tallies found once per connection), as the portable copy adds it (found
// per write), and the whole tally of one connection (accepted, its upstream's connect timed,
// closed with its length). Set beside the CPU time of a relayed request (bench/metrics_cost.py)
// they bound the counting's share of it.
//
//   build/release/meter_bench [millions of calls]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "proxy/meter.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double nanoseconds_per_call(long calls, F&& f) {
  const auto start = Clock::now();
  for (long i = 0; i < calls; ++i) f(i);
  const std::chrono::duration<double, std::nano> took = Clock::now() - start;
  return took.count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = (argc > 1 ? std::strtol(argv[1], nullptr, 10) : 50) * 1000000;
  vantor::proxy::RouteMeters meters{std::make_shared<vantor::proxy::EntryMeter>()};
  vantor::proxy::ConnectMeter upstream;
  vantor::proxy::EntryTallies* mine = meters.entry->tallies.mine();
  const double engine = nanoseconds_per_call(calls, [&](long i) {
    mine->bytes[static_cast<std::size_t>(i & 1)].add(static_cast<std::uint64_t>(i & 0xFFFF));
  });
  const double portable = nanoseconds_per_call(calls, [&](long i) {
    vantor::proxy::count_bytes(meters.entry.get(), static_cast<std::size_t>(i & 1),
                               static_cast<std::uint64_t>(i & 0xFFFF));
  });
  const double connection = nanoseconds_per_call(calls / 10, [&](long) {
    vantor::proxy::ConnectionTally tally(meters);
    const auto connect_start = Clock::now();  // as a client's way through the upstreams stamps it
    upstream.observe(Clock::now() - connect_start);
  });
  std::uint64_t sum = 0;
  meters.entry->tallies.each(
      [&](const vantor::proxy::EntryTallies& t) { sum += t.bytes[0].read(); });
  fmt::print("byte count, engine (tallies found per connection)   {:6.2f} ns per write\n", engine);
  fmt::print("byte count, portable copy (tallies found per write) {:6.2f} ns per write\n",
             portable);
  fmt::print("one connection's tally, start to end                {:6.1f} ns per connection\n",
             connection);
  fmt::print("(checksum {})\n", sum % 10);
  return 0;
}

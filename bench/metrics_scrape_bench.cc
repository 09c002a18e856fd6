// Cost of one scrape of the metrics endpoint's text: a registry of many entries with several
// upstreams each, whose tallies a number of threads have written, rendered whole (process
// series included), as the endpoint's thread does per GET.
//
//   build/release/metrics_scrape_bench [entries] [upstreams per entry] [threads]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace {

using vantor::metrics::EntrySeries;
using vantor::metrics::Registry;

std::vector<EntrySeries> make_entries(long entries, long upstreams) {
  std::vector<EntrySeries> out;
  for (long i = 0; i < entries; ++i) {
    std::vector<vantor::proxy::UpstreamSpec> specs;
    for (long u = 0; u < upstreams; ++u) {
      specs.push_back({fmt::format("backend-{}-{}.example:443", i, u)});
    }
    std::string listen = fmt::format("127.0.0.1:{}", 10000 + i);
    auto group = std::make_shared<vantor::proxy::UpstreamGroup>(listen, std::move(specs),
                                                                vantor::proxy::GroupSettings{});
    out.push_back({std::move(listen), std::make_shared<vantor::proxy::EntryMeter>(), group, false, {}});
  }
  return out;
}

// Every thread writes to every meter, as workers that all took connections of every entry.
void fill(const std::vector<EntrySeries>& entries, long threads) {
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t) {
    workers.emplace_back([&entries] {
      for (const EntrySeries& e : entries) {
        auto* tallies = e.meter->tallies.mine();
        tallies->accepted.add(3);
        tallies->bytes[0].add(123456789);
        tallies->duration.observe(std::chrono::milliseconds(40), vantor::proxy::kDurationBounds);
        for (std::size_t u = 0; u < e.upstreams->size(); ++u) {
          auto& state = *e.upstreams->member(u).state;
          state.connects.fetch_add(1, std::memory_order_relaxed);
          state.connect_time.observe(std::chrono::microseconds(300));
        }
      }
    });
  }
  // Kept alive together, so that each has an index of its own.
  for (auto& w : workers) w.join();
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  const long upstreams = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  const long threads = argc > 3 ? std::strtol(argv[3], nullptr, 10)
                                : static_cast<long>(std::thread::hardware_concurrency());
  Registry registry("bench", 0);
  auto list = make_entries(entries, upstreams);
  fill(list, threads);
  registry.set_entries(list);
  constexpr int kRuns = 20;
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bytes = registry.render().size();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms.push_back(took.count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{} entries x {} upstreams, {} threads' tallies: {:.1f} KiB of text\n", entries,
             upstreams, threads, static_cast<double>(bytes) / 1024.0);
  fmt::print("render  median {:6.2f} ms  max {:6.2f} ms  ({} runs)\n", ms[kRuns / 2], ms.back(),
             kRuns);
  return 0;
}

// Cost of a new connection's choice of upstream: Failover's next(), connected() and leave()
// on one group that every thread shares, as the relay makes them, for an entry with one
// upstream and for three upstreams under each balance, on 1 and on 6 threads at once (the
// time per choice of one thread, while the others choose too).
//
//   build/release/choice_bench
#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/upstreams/group.h"

namespace {

using namespace vantor::proxy;

constexpr long kChoices = 2'000'000;

double nanoseconds_per_choice(UpstreamGroup& group, int threads) {
  std::vector<double> each(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&group, &each, t] {
      const auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < kChoices; ++i) {
        const Endpoint client(asio::ip::address_v4(static_cast<std::uint32_t>(0x7f000000 + i)),
                              40000);
        Failover way(group, client);
        way.next();
        way.connected({});
        way.leave();
      }
      const std::chrono::duration<double, std::nano> took =
          std::chrono::steady_clock::now() - start;
      each[static_cast<std::size_t>(t)] = took.count() / kChoices;
    });
  }
  for (auto& r : running) r.join();
  double sum = 0;
  for (double e : each) sum += e;
  return sum / threads;
}

}  // namespace

int main() {
  struct Kind {
    const char* name;
    int upstreams;
    Balance balance;
  };
  const Kind kinds[] = {{"one upstream", 1, Balance::round_robin},
                        {"three, round_robin", 3, Balance::round_robin},
                        {"three, first", 3, Balance::first},
                        {"three, least_connections", 3, Balance::least_connections},
                        {"three, client_address", 3, Balance::client_address}};
  fmt::print("{:28} {:>12} {:>12}\n", "entry", "1 thread", "6 threads");
  for (const Kind& k : kinds) {
    std::vector<UpstreamSpec> specs;
    for (int i = 0; i < k.upstreams; ++i) specs.push_back({fmt::format("10.0.0.{}:80", i + 1)});
    GroupSettings settings;
    settings.balance = k.balance;
    UpstreamGroup group("0.0.0.0:80", specs, settings);
    const double one = nanoseconds_per_choice(group, 1);
    const double six = nanoseconds_per_choice(group, 6);
    fmt::print("{:28} {:>9.0f} ns {:>9.0f} ns\n", k.name, one, six);
  }
}

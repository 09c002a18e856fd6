// The upstreams of one entry and what vantor has learnt of each: which are up, how many
// connections each has, whose turn it is. One group per entry, shared by every worker thread
// and every connection of the entry; a reload hands what it knows of a kept upstream on to the
// entry's next group. Safe from any thread: a small lock is taken once per new connection (to
// choose) and on a failed connect, never while bytes are copied.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "proxy/address.h"
#include "proxy/meter.h"
#include "proxy/upstreams/chooser.h"

namespace vantor::proxy {

struct UpstreamSpec {
  std::string address;  // host:port as written
  int weight = 1;
  bool backup = false;
};

struct HealthSettings {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds timeout{1000};
  int rise = 2;
  int fall = 3;
};

struct GroupSettings {
  Balance balance = Balance::round_robin;
  std::chrono::milliseconds connect_timeout{0};  // zero: the system's own
  int max_fails = 1;                             // zero: failed connects take nobody out
  std::chrono::milliseconds fail_timeout{10000};
  std::optional<HealthSettings> health;
};

// What is known of one upstream. Outlives its group while a reload keeps the upstream.
class UpstreamState {
 public:
  enum class Change { none, down, up };

  // Up unless failed connects or checks have taken it out; `now` on the steady clock.
  bool up(std::int64_t now_ns) const;
  // A connect failed at `now`: `down` when that took the upstream out.
  Change connect_failed(std::int64_t now_ns, const GroupSettings& settings);
  // A connect went through: `up` when the upstream was out until now.
  Change connected(bool checked);
  // A health check passed or failed: `down` or `up` when that changed what it is.
  Change checked(bool passed, const HealthSettings& settings);

  std::atomic<int> live{0};  // connections open or being made
  // Clients' connects that went through and that failed, since the upstream was first listed.
  std::atomic<std::uint64_t> connects{0};
  std::atomic<std::uint64_t> failures{0};
  // How long the clients' connects that went through took, from the end of the name lookup.
  ConnectMeter connect_time;

 private:
  std::mutex mu_;
  std::atomic<std::int64_t> out_until_ns_{0};
  std::atomic<bool> checked_out_{false};
  std::atomic<bool> down_{false};     // said to be down, not yet said to be up again
  std::atomic<bool> failing_{false};  // some failed connects are counted
  int fails_ = 0;
  std::int64_t first_fail_ns_ = 0;
  int passes_ = 0;
  int check_failures_ = 0;
};

// What a reader outside the relay (a status page, a scrape) may see of one upstream: a snapshot,
// each figure read on its own.
struct UpstreamView {
  std::string address;
  bool up = true;
  int live = 0;
  std::uint64_t connects = 0;
  std::uint64_t failures = 0;
};

class UpstreamGroup {
 public:
  struct Member {
    UpstreamSpec spec;
    std::shared_ptr<UpstreamState> state;
    std::optional<Endpoint> numeric;  // the address, when it needs no name lookup
  };

  // A group for the entry listening on `listen` (its text as the log lines show it). Upstreams
  // that `before` (the entry's group until a reload) also has keep their state.
  UpstreamGroup(std::string listen, std::vector<UpstreamSpec> upstreams, GroupSettings settings,
                const UpstreamGroup* before = nullptr);

  // A group of the one upstream `address`, with the defaults.
  static std::shared_ptr<UpstreamGroup> single(std::string listen, std::string address);

  // The upstream to try next for a client whose `tried` ones failed (see Chooser::choose); its
  // live count is taken. Nothing when every one was tried.
  std::optional<std::size_t> choose(std::uint64_t tried, std::uint64_t client);
  // Gives back the live count that choose() took.
  void release(std::size_t i) const;
  // What a client's connect to upstream `i` did, logged inside `span` when it changes what
  // the upstream is.
  void connect_failed(std::size_t i, const std::error_code& ec, const logging::Span& span);
  void connected(std::size_t i, const logging::Span& span);
  void checked(std::size_t i, bool passed, const std::string& reason);

  std::size_t size() const { return members_.size(); }
  const Member& member(std::size_t i) const { return members_[i]; }
  const GroupSettings& settings() const { return settings_; }
  const std::string& listen() const { return listen_; }
  // Whether clients go the way they went before there were groups: one upstream, no time
  // limit of vantor's own, nothing to learn.
  bool plain() const { return members_.size() == 1 && settings_.connect_timeout.count() <= 0; }
  // Whether a client's every upstream after the first can be tried at once, with no name
  // lookup and no time limit of vantor's own: the engine then tries them all in the operation
  // that connects and copies.
  bool tried_at_once() const {
    return settings_.connect_timeout.count() <= 0 && (members_.size() == 1 || all_numeric_);
  }
  // Each upstream as it stands, in file order, or upstream `i` alone. Safe from any thread;
  // takes no lock.
  std::vector<UpstreamView> view() const;
  UpstreamView view(std::size_t i) const;
  // Whether vantor learns anything of the upstreams: a lone one is never taken out.
  bool learns() const { return members_.size() > 1; }

 private:
  void log_change(std::size_t i, UpstreamState::Change c, const std::string& reason,
                  const logging::Span& span) const;

  std::string listen_;
  GroupSettings settings_;
  std::vector<Member> members_;
  bool all_numeric_ = true;
  std::optional<std::size_t> choose_among(std::uint64_t tried, std::uint64_t client);
  void make_round();

  mutable std::mutex mu_;  // guards chooser_ for the rules that keep state
  Chooser chooser_;
  // Round robin while every upstream of the round is up: the round, whose members it holds,
  // and the next place in it.
  std::vector<std::uint8_t> round_;
  std::uint64_t round_members_ = 0;
  std::atomic<std::uint64_t> ticket_{0};
};

// One client's way through the upstreams of its entry: the chosen one, then the next by the
// same rule, each at most once. Holds the live count of the upstream it is on.
class Failover {
 public:
  Failover(UpstreamGroup& group, const Endpoint& client);
  Failover(const Failover&) = delete;
  Failover& operator=(const Failover&) = delete;
  ~Failover();

  // The next upstream to try, or nothing when every one has been tried. Its connect time is
  // counted from here, unless connecting() is called.
  const UpstreamSpec* next();
  // The connect to the current upstream starts now, its name looked up: its connect time, should
  // it go through, is counted from here.
  void connecting();
  void failed(const std::error_code& ec, const logging::Span& span);
  void connected(const logging::Span& span);
  const UpstreamGroup& group() const { return group_; }
  // The upstream being tried or connected; nothing before next() or after the last.
  const UpstreamGroup::Member* current() const;
  // The client's connection has ended: gives the live count back now rather than on
  // destruction, so that the next choice sees it gone.
  void leave();

 private:
  UpstreamGroup& group_;
  std::uint64_t client_;
  std::uint64_t tried_ = 0;
  std::optional<std::size_t> current_;
  std::chrono::steady_clock::time_point connect_start_;
};

}  // namespace vantor::proxy

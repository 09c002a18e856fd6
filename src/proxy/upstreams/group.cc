/*
 * Picks an upstream for a new client and learns from connect results and health checks which ones
 * are up. A Failover walks one client through the group: next() has choose() pick an index and
 * take its live count, then failed() or connected() passes the result into the shared
 * UpstreamState, and a change there is logged. Sets of upstreams are 64-bit masks, bit i for
 * member i, and times are steady-clock nanoseconds. A live count must be given back once for each
 * successful choose(), which Failover does in next(), leave() and its destructor.
 */
#include "proxy/upstreams/group.h"

#include <array>

#include "proxy/error.h"

namespace vantor::proxy {
namespace {

constexpr std::string_view kTarget = "vantor::proxy";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t ns(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::vector<UpstreamSpec> specs_of(const std::vector<UpstreamGroup::Member>& members) {
  std::vector<UpstreamSpec> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.spec);
  return out;
}

// Keeps list order, so an index the Chooser returns is also an index into members_. The key is
// hashed from the address text, not from the position in the list.
std::vector<ChoiceMember> choice_members(const std::vector<UpstreamSpec>& specs) {
  std::vector<ChoiceMember> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back({s.weight, s.backup, hash_key(s.address)});
  return out;
}

}  // namespace

// down_ plays no part here: once out_until_ns_ has passed, an upstream that connects took out
// counts as up and can get clients again, though down_ stays set until a connect or checks clear
// it.
bool UpstreamState::up(std::int64_t now) const {
  return !checked_out_.load(std::memory_order_relaxed) &&
         now >= out_until_ns_.load(std::memory_order_relaxed);
}

UpstreamState::Change UpstreamState::connect_failed(std::int64_t now, const GroupSettings& s) {
  if (s.max_fails == 0) return Change::none;
  std::lock_guard lock(mu_);
  // Back from a time out, a retry that fails takes it out again at once.
  if (down_.load(std::memory_order_relaxed)) {
    out_until_ns_.store(now + ns(s.fail_timeout), std::memory_order_relaxed);
    return Change::none;
  }
  // Failures count within a window that opens at the first one. With max_fails 2 and a
  // fail_timeout of 100 ms, failures at 0 and 150 do not add up: 150 opens a new window, and one
  // at 200 makes two.
  if (fails_ == 0 || now - first_fail_ns_ > ns(s.fail_timeout)) {
    fails_ = 0;
    first_fail_ns_ = now;
  }
  // Makes connected() leave its lock-free path, so that the next success clears the count.
  failing_.store(true, std::memory_order_relaxed);
  if (++fails_ < s.max_fails) return Change::none;
  fails_ = 0;
  out_until_ns_.store(now + ns(s.fail_timeout), std::memory_order_relaxed);
  down_.store(true, std::memory_order_relaxed);
  return Change::down;
}

UpstreamState::Change UpstreamState::connected(bool checked) {
  // The common case, an upstream that has not failed, takes no lock.
  if (!down_.load(std::memory_order_relaxed) && !failing_.load(std::memory_order_relaxed)) {
    return Change::none;
  }
  std::lock_guard lock(mu_);
  fails_ = 0;
  failing_.store(false, std::memory_order_relaxed);
  // With checks, only they say that an upstream they took out is back.
  if (!down_.load(std::memory_order_relaxed) || (checked && checked_out_.load())) {
    return Change::none;
  }
  out_until_ns_.store(0, std::memory_order_relaxed);
  down_.store(false, std::memory_order_relaxed);
  return Change::up;
}

UpstreamState::Change UpstreamState::checked(bool passed, const HealthSettings& s) {
  std::lock_guard lock(mu_);
  if (passed) {
    check_failures_ = 0;
    // Passes are counted only while the upstream is down, whether connects or checks took it out.
    // Enough of them in a row also end a time out set by failed connects.
    if (!down_.load(std::memory_order_relaxed) || ++passes_ < s.rise) return Change::none;
    passes_ = 0;
    fails_ = 0;
    failing_.store(false, std::memory_order_relaxed);
    checked_out_.store(false, std::memory_order_relaxed);
    out_until_ns_.store(0, std::memory_order_relaxed);
    down_.store(false, std::memory_order_relaxed);
    return Change::up;
  }
  passes_ = 0;
  if (checked_out_.load(std::memory_order_relaxed) || ++check_failures_ < s.fall) {
    return Change::none;
  }
  check_failures_ = 0;
  checked_out_.store(true, std::memory_order_relaxed);
  // Taken out by connects already, it was said to be down then.
  return down_.exchange(true, std::memory_order_relaxed) ? Change::none : Change::down;
}

// settings_ is declared before chooser_, so it is already filled when chooser_ reads the balance
// from it. choice_members() reads the specs before the loop below moves them away.
UpstreamGroup::UpstreamGroup(std::string listen, std::vector<UpstreamSpec> upstreams,
                             GroupSettings settings, const UpstreamGroup* before)
    : listen_(std::move(listen)),
      settings_(std::move(settings)),
      chooser_(settings_.balance, choice_members(upstreams)) {
  // Marks the earlier members whose state is handed on. With the same address listed twice, each
  // entry takes a different earlier state, and one with no match left starts fresh.
  std::vector<bool> taken(before ? before->members_.size() : 0, false);
  for (UpstreamSpec& spec : upstreams) {
    std::shared_ptr<UpstreamState> state;
    for (std::size_t i = 0; i < taken.size() && !state; ++i) {
      if (taken[i] || before->members_[i].spec.address != spec.address) continue;
      taken[i] = true;
      state = before->members_[i].state;
    }
    if (!state) state = std::make_shared<UpstreamState>();
    // Must come before the push_back, which moves the address out of spec.
    auto numeric = parse_socket_address(spec.address);
    all_numeric_ = all_numeric_ && numeric.has_value();
    members_.push_back({std::move(spec), std::move(state), numeric});
  }
  if (settings_.balance == Balance::round_robin && members_.size() > 1) make_round();
}

// The smooth weighted round of the upstreams that take clients while every one is up (those
// that are no backup, or the backups when all are), one place per unit of weight.
void UpstreamGroup::make_round() {
  std::uint64_t all = 0, backups = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    all |= 1ULL << i;
    if (members_[i].spec.backup) backups |= 1ULL << i;
  }
  // With three upstreams of which the last is a backup, all is 0b111 and backups 0b100, which
  // leaves 0b011. If all are backups nothing is left, and the whole set is used.
  round_members_ = all & ~backups ? all & ~backups : all;
  int total = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if ((round_members_ >> i & 1) != 0) total += members_[i].spec.weight;
  }
  // A separate Chooser, so that spinning out the round leaves the state of chooser_ alone. Weights
  // 3 and 1 give four places.
  Chooser spin(Balance::round_robin, choice_members(specs_of(members_)));
  round_.reserve(static_cast<std::size_t>(total));
  for (int k = 0; k < total; ++k) {
    round_.push_back(static_cast<std::uint8_t>(*spin.choose({0, all, {}, 0})));
  }
}

std::shared_ptr<UpstreamGroup> UpstreamGroup::single(std::string listen, std::string address) {
  return std::make_shared<UpstreamGroup>(
      std::move(listen), std::vector<UpstreamSpec>{{std::move(address)}}, GroupSettings{});
}

std::optional<std::size_t> UpstreamGroup::choose(std::uint64_t tried, std::uint64_t client) {
  std::optional<std::size_t> chosen =
      members_.size() == 1 ? std::optional<std::size_t>(0) : choose_among(tried, client);
  // choose_among() is not asked about a lone upstream, so its tried bit is checked here. An empty
  // result takes no live count.
  if (chosen && (tried >> *chosen & 1) != 0) chosen.reset();
  if (chosen) members_[*chosen].state->live.fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

std::optional<std::size_t> UpstreamGroup::choose_among(std::uint64_t tried, std::uint64_t client) {
  // One reading of the clock for the whole loop, so that all members are judged at the same
  // instant.
  const std::int64_t now = now_ns();
  std::uint64_t up = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].state->up(now)) up |= 1ULL << i;
  }
  switch (settings_.balance) {
    case Balance::first:
    case Balance::client_address:
      // These rules keep no state of their own: nothing to share, nothing to lock.
      return chooser_.choose({tried, up, {}, client});
    case Balance::round_robin:
      // While every upstream of the round is up, a ticket of its own tells each new client its
      // place in the round: two workers never draw the same one.
      if (tried == 0 && (up & round_members_) == round_members_) {
        return round_[ticket_.fetch_add(1, std::memory_order_relaxed) % round_.size()];
      }
      break;
    case Balance::least_connections:
      break;
  }
  std::array<int, kMaxUpstreams> live{};
  std::lock_guard lock(mu_);
  // Read under the lock: two workers never both see the same upstream as the least busy.
  if (settings_.balance == Balance::least_connections) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      live[i] = members_[i].state->live.load(std::memory_order_relaxed);
    }
  }
  return chooser_.choose({tried, up, std::span<const int>(live.data(), members_.size()), client});
}

void UpstreamGroup::release(std::size_t i) const {
  members_[i].state->live.fetch_sub(1, std::memory_order_relaxed);
}

void UpstreamGroup::connect_failed(std::size_t i, const std::error_code& ec,
                                   const logging::Span& span) {
  members_[i].state->failures.fetch_add(1, std::memory_order_relaxed);
  if (!learns()) return;
  auto change = members_[i].state->connect_failed(now_ns(), settings_);
  if (change != UpstreamState::Change::none) log_change(i, change, error_text(ec), span);
}

void UpstreamGroup::connected(std::size_t i, const logging::Span& span) {
  members_[i].state->connects.fetch_add(1, std::memory_order_relaxed);
  if (!learns()) return;
  auto change = members_[i].state->connected(settings_.health.has_value());
  if (change != UpstreamState::Change::none) log_change(i, change, {}, span);
}

void UpstreamGroup::checked(std::size_t i, bool passed, const std::string& reason) {
  if (!learns() || !settings_.health) return;
  auto change = members_[i].state->checked(passed, *settings_.health);
  if (change != UpstreamState::Change::none) log_change(i, change, reason, {});
}

std::vector<UpstreamView> UpstreamGroup::view() const {
  std::vector<UpstreamView> out;
  out.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) out.push_back(view(i));
  return out;
}

UpstreamView UpstreamGroup::view(std::size_t i) const {
  const Member& m = members_[i];
  const UpstreamState& s = *m.state;
  // A lone upstream is shown as up whatever its state says, since choose() offers it anyway.
  return {m.spec.address, !learns() || s.up(now_ns()), s.live.load(std::memory_order_relaxed),
          s.connects.load(std::memory_order_relaxed), s.failures.load(std::memory_order_relaxed)};
}

// Callers drop Change::none first; anything but down is logged here as up.
void UpstreamGroup::log_change(std::size_t i, UpstreamState::Change c, const std::string& reason,
                               const logging::Span& span) const {
  const std::string& address = members_[i].spec.address;
  if (c == UpstreamState::Change::down) {
    logging::log(logging::Level::Warn, kTarget, span, "Upstream {} of {} is down: {}", address,
                 listen_, reason);
  } else {
    logging::log(logging::Level::Info, kTarget, span, "Upstream {} of {} is up", address, listen_);
  }
}

// The client's address is hashed only when the balance rule is client_address and there is a
// choice to make; otherwise the key is 0.
Failover::Failover(UpstreamGroup& group, const Endpoint& client)
    : group_(group),
      client_(group.settings().balance == Balance::client_address && group.size() > 1
                  ? hash_client(client.address())
                  : 0) {}

Failover::~Failover() { leave(); }

const UpstreamSpec* Failover::next() {
  // Given back before choosing, so that the upstream just left does not count this client when
  // least_connections compares.
  if (current_) group_.release(*current_);
  current_ = group_.choose(tried_, client_);
  if (!current_) return nullptr;
  // Marked when offered, not when it fails, so no upstream comes up twice: after members 0 and 2
  // the mask is 0b101.
  tried_ |= 1ULL << *current_;
  connect_start_ = std::chrono::steady_clock::now();
  return &group_.member(*current_).spec;
}

void Failover::connecting() { connect_start_ = std::chrono::steady_clock::now(); }

const UpstreamGroup::Member* Failover::current() const {
  return current_ ? &group_.member(*current_) : nullptr;
}

void Failover::leave() {
  if (current_) group_.release(*current_);
  current_.reset();
}

// Only reports: the live count stays held until next() or leave(). With no current upstream
// nothing happens.
void Failover::failed(const std::error_code& ec, const logging::Span& span) {
  if (current_) group_.connect_failed(*current_, ec, span);
}

void Failover::connected(const logging::Span& span) {
  if (!current_) return;
  group_.member(*current_).state->connect_time.observe(std::chrono::steady_clock::now() -
                                                       connect_start_);
  group_.connected(*current_, span);
}

}  // namespace vantor::proxy

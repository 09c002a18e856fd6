// One relayed connection driven through a random schedule drawn from a seed, on every path:
// writes from one byte to several MiB, urgent bytes, pauses, a reader that stops for a while so
// that the relay's destination fills, half-close from either side in either order, a reset at
// a random point, both directions at once. The property: without a reset each side receives
// exactly the other's bytes, in order, then the end of its stream, and the copy counts them;
// with one, the other side receives a prefix of what was sent and then a reset, never the end
// of its stream, and the copy ends with an error (under Wine only the prefix is checked: see
// run_schedule()); nothing hangs either way, and the connection leaves no descriptor behind.
//
// VANTOR_SCHEDULES=N runs N schedules (default 40) from the seed VANTOR_SCHEDULE_SEED (default
// 1) on. A failure names its seed, which replays alone:
//   VANTOR_SCHEDULE_SEED=<seed> VANTOR_SCHEDULES=1 vantor_tests --gtest_filter='RelaySchedule.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy/engine/engine.h"
#include "proxy/error.h"
#include "proxy/relay/relay.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

// What one schedule may take before it counts as hung.
constexpr auto kBound = std::chrono::seconds(30);
// Bytes one side sends at most.
constexpr std::size_t kMostPerSide = 8 << 20;

struct Op {
  enum Kind { write, urgent, pause } kind;
  std::size_t size = 0;  // bytes, for a write
  int ms = 0;            // for a pause
};

// One peer's part: what it sends and how it ends, and how its reader behaves.
struct Part {
  std::vector<Op> ops;
  std::size_t sent = 0;      // bytes its writes and urgent bytes send
  bool reset = false;        // ends with a reset after its ops instead of a half-close
  std::size_t stall_at = 0;  // its reader stops once it has this many bytes...
  int stall_ms = 0;          // ...for this long (0: never)
  int receive_buffer = 0;    // its socket's receive buffer, when not the system's
};

struct Schedule {
  std::uint64_t seed;
  CopyPath path;
  Part client, server;
  int relay_send_buffer = 0;  // the relay's sockets' send buffers, when not the system's
};

// Log-uniform from one byte to 4 MiB: most writes small, some bulk.
std::size_t write_size(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> exponent(0.0, 22.0);
  return static_cast<std::size_t>(std::exp2(exponent(rng)));
}

// A socket buffer of `low` to `high` bytes in one schedule of three, else the system's.
int maybe_buffer(std::mt19937_64& rng, int low, int high) {
  std::uniform_int_distribution<int> size(low, high), chance(0, 2);
  return chance(rng) == 0 ? size(rng) : 0;
}

// Receive buffers stay above two of loopback's 64 KiB segments: below that, a window that a
// stalled reader closed reopens only on the sender's probes, which back off to minutes.
int maybe_receive_buffer(std::mt19937_64& rng) { return maybe_buffer(rng, 140000, 400000); }

// Small send buffers fill the relay's way to a stalled reader soon.
int maybe_send_buffer(std::mt19937_64& rng) { return maybe_buffer(rng, 2048, 65536); }

Part make_part(std::mt19937_64& rng) {
  Part p;
  std::uniform_int_distribution<int> count(0, 10), kind(0, 9), ms(0, 3);
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    const int k = kind(rng);
    if (k < 6) {
      std::size_t size = std::min(write_size(rng), kMostPerSide - p.sent);
      if (size == 0) continue;
      p.ops.push_back({Op::write, size, 0});
      p.sent += size;
    } else if (k < 8) {
      p.ops.push_back({Op::urgent, 1, 0});
      p.sent += 1;
    } else {
      p.ops.push_back({Op::pause, 0, ms(rng)});
    }
  }
  p.receive_buffer = maybe_receive_buffer(rng);
  return p;
}

// A reader that stops once, somewhere in what the other side sends.
void add_stall(std::mt19937_64& rng, Part& reader, std::size_t incoming) {
  std::uniform_int_distribution<int> chance(0, 1), ms(1, 40);
  if (chance(rng) == 0) return;
  reader.stall_at = std::uniform_int_distribution<std::size_t>(0, incoming)(rng);
  reader.stall_ms = ms(rng);
}

Schedule make_schedule(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const CopyPath paths[] = {CopyPath::best, CopyPath::no_pipes, CopyPath::buffers};
  Schedule s{seed, paths[seed % 3], make_part(rng), make_part(rng)};
  add_stall(rng, s.client, s.server.sent);
  add_stall(rng, s.server, s.client.sent);
  s.relay_send_buffer = maybe_send_buffer(rng);
  // One side in four schedules resets after some of its ops.
  std::uniform_int_distribution<int> chance(0, 3), side(0, 1);
  if (chance(rng) == 0) {
    Part& p = side(rng) == 0 ? s.client : s.server;
    p.ops.resize(std::uniform_int_distribution<std::size_t>(0, p.ops.size())(rng));
    p.sent = 0;
    for (const Op& op : p.ops) p.sent += op.size;
    p.reset = true;
  }
  return s;
}

// What one peer's reader saw.
struct Seen {
  std::size_t received = 0;
  bool mismatch = false;    // a byte that is not the other side's next
  bool ended = false;       // read the end of the stream
  bool reset = false;       // the stream failed with a reset
  bool send_reset = false;  // a write failed with a reset, which the read then never sees
  bool done = false;
};

// The system reports a reset once, to the first call that comes: a write under way takes it
// from the read, which then finds only the end of the stream.
void note_send_error(const std::error_code& err, Seen* seen) {
  seen->send_reset = err == asio::error::connection_reset;
}

// Under Wine, one overlapped send of mebibytes towards a full connection can lose part of its
// bytes (seed 25: 69 KB of a 790 KB write), which Windows never does. There the peers write in
// pieces of 64 KiB, the size the relay's own writes stay far below; the bytes and their order
// are the same.
bool under_wine() { return std::getenv("VANTOR_UNDER_WINE") != nullptr; }

asio::awaitable<void> write_part(Socket* s, const Part* part, const std::string* data,
                                 Seen* seen) {
  asio::steady_timer pause(s->get_executor());
  std::size_t at = 0;
  for (const Op& op : part->ops) {
    if (op.kind == Op::pause) {
      pause.expires_after(std::chrono::milliseconds(op.ms));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (op.kind == Op::urgent) {
      auto bytes = asio::buffer(data->data() + at, op.size);
      auto [err, n] = co_await s->async_send(bytes, asio::socket_base::message_out_of_band);
      if (err) {  // the relay has closed the connection: nothing more goes through
        note_send_error(err, seen);
        co_return;
      }
      at += n;
      continue;
    }
    for (std::size_t end = at + op.size; at < end;) {
      const std::size_t piece = under_wine() ? std::min<std::size_t>(end - at, 65536) : end - at;
      auto [err, n] = co_await asio::async_write(*s, asio::buffer(data->data() + at, piece));
      if (err) {
        note_send_error(err, seen);
        co_return;
      }
      at += n;
    }
  }
  std::error_code ignored;
  if (part->reset) {
    s->set_option(asio::socket_base::linger(true, 0), ignored);
    s->close(ignored);
  } else {
    s->shutdown(Socket::shutdown_send, ignored);
  }
}

asio::awaitable<void> read_part(Socket* s, const Part* self, const std::string* expected,
                                Seen* seen) {
  std::vector<char> buf(65536);
  asio::steady_timer pause(s->get_executor());
  bool stalled = self->stall_ms == 0;
  for (;;) {
    if (!stalled && seen->received >= self->stall_at) {
      stalled = true;
      pause.expires_after(std::chrono::milliseconds(self->stall_ms));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto [err, n] = co_await s->async_read_some(asio::buffer(buf));
    if (n > 0) {
      if (seen->received + n > expected->size() ||
          std::memcmp(buf.data(), expected->data() + seen->received, n) != 0) {
        seen->mismatch = true;
      }
      seen->received += n;
    }
    if (err) {
      seen->ended = err == asio::error::eof;
      seen->reset = err == asio::error::connection_reset;
      break;
    }
  }
  seen->done = true;
}

// The connection's four sockets, with the relay's made as a forwarder makes them: the accepted
// one inherits its listener's options, the upstream one gets them before it connects.
Wires connect_like_a_forwarder(asio::io_context& peers, asio::io_context& relay,
                               const Schedule& sc) {
  std::error_code ignored;
  Acceptor relay_side(peers, kLoopback, false), server_side(peers, kLoopback, false);
  relay_side.set_option(asio::socket_base::out_of_band_inline(true), ignored);
  Socket client(peers), up(relay), down(relay), server(peers);
  up.open(asio::ip::tcp::v4(), ignored);
  up.set_option(asio::socket_base::out_of_band_inline(true), ignored);
  client.connect(relay_side.local_endpoint());
  up.connect(server_side.local_endpoint());
  relay_side.accept(down);
  server_side.accept(server);
  // As the forwarder does on its two sockets, and as interactive peers do on theirs.
  for (Socket* s : {&client, &down, &up, &server}) s->set_option(asio::ip::tcp::no_delay(true));
  if (sc.client.receive_buffer) {
    client.set_option(asio::socket_base::receive_buffer_size(sc.client.receive_buffer), ignored);
  }
  if (sc.server.receive_buffer) {
    server.set_option(asio::socket_base::receive_buffer_size(sc.server.receive_buffer), ignored);
  }
  if (sc.relay_send_buffer) {
    down.set_option(asio::socket_base::send_buffer_size(sc.relay_send_buffer), ignored);
    up.set_option(asio::socket_base::send_buffer_size(sc.relay_send_buffer), ignored);
  }
  return {std::move(client), std::move(down), std::move(up), std::move(server)};
}

// The schedule in words, for the report of a failing seed.
std::string describe(const Part& p) {
  std::string out;
  for (const Op& op : p.ops) {
    out += op.kind == Op::write    ? fmt::format("write {}, ", op.size)
           : op.kind == Op::urgent ? std::string("urgent, ")
                                   : fmt::format("pause {} ms, ", op.ms);
  }
  out += p.reset ? "reset" : "half-close";
  if (p.stall_ms) out += fmt::format("; reading stops at {} for {} ms", p.stall_at, p.stall_ms);
  if (p.receive_buffer) out += fmt::format("; receive buffer {}", p.receive_buffer);
  return out;
}

std::string describe(const Schedule& sc) {
  const char* path = sc.path == CopyPath::best       ? "best"
                     : sc.path == CopyPath::no_pipes ? "no pipes"
                                                     : "buffers";
  return fmt::format(
      "seed {} (replay: VANTOR_SCHEDULE_SEED={} VANTOR_SCHEDULES=1), path {}, relay send "
      "buffers {}\n  client: {}\n  server: {}",
      sc.seed, sc.seed, path, sc.relay_send_buffer, describe(sc.client), describe(sc.server));
}

void run_schedule(const Schedule& sc) {
  SCOPED_TRACE(describe(sc));
  const std::string to_server = pattern(sc.client.sent, static_cast<unsigned>(sc.seed));
  const std::string to_client = pattern(sc.server.sent, static_cast<unsigned>(sc.seed) + 1);
  asio::io_context relay_io(1);
  // The engine and the run time's own descriptors are made before the count.
  (void)relay_engine(relay_io.get_executor());
  const auto before = open_descriptors();
  Seen at_client, at_server;
  std::optional<Result<CopyCounts, std::error_code>> outcome;
  {
    asio::io_context peers(1);
    Wires w = connect_like_a_forwarder(peers, relay_io, sc);
    proxy::spawn(relay_io.get_executor(), copy_into(&w.down, &w.up, sc.path, &outcome));
    proxy::spawn(peers.get_executor(), write_part(&w.client, &sc.client, &to_server, &at_client));
    proxy::spawn(peers.get_executor(), write_part(&w.server, &sc.server, &to_client, &at_server));
    proxy::spawn(peers.get_executor(), read_part(&w.client, &sc.client, &to_client, &at_client));
    proxy::spawn(peers.get_executor(), read_part(&w.server, &sc.server, &to_server, &at_server));
    std::thread relay([&relay_io] { relay_io.run_for(kBound); });
    peers.run_for(kBound);
    relay.join();
    EXPECT_TRUE(at_client.done && at_server.done)
        << fmt::format("a peer still waits: the client has {} of {} bytes, the server {} of {}",
                       at_client.received, to_client.size(), at_server.received,
                       to_server.size());
    ASSERT_TRUE(outcome.has_value()) << "the copy has not ended";
  }
  EXPECT_FALSE(at_client.mismatch);
  EXPECT_FALSE(at_server.mismatch);
  if (!sc.client.reset && !sc.server.reset) {
    EXPECT_TRUE(at_client.ended && at_server.ended);
    EXPECT_EQ(at_client.received, to_client.size());
    EXPECT_EQ(at_server.received, to_server.size());
    ASSERT_TRUE(outcome->has_value()) << error_text(outcome->error());
    EXPECT_EQ((*outcome)->client_to_server, to_server.size());
    EXPECT_EQ((*outcome)->server_to_client, to_client.size());
  } else if (!under_wine()) {
    // The side that did not reset must not take what it received for the whole stream. Inside
    // a Wine process a reset that comes while bytes wait unread reads as the end of the stream
    // after them, which Windows reports as the reset it is; there only the prefix is checked.
    const Seen& other = sc.client.reset ? at_server : at_client;
    EXPECT_TRUE(other.reset || other.send_reset) << fmt::format(
        "the {} read {} after {} bytes", sc.client.reset ? "server" : "client",
        other.ended ? "the end of the stream" : "no reset", other.received);
    EXPECT_FALSE(outcome->has_value()) << "a copy with a reset ended without an error";
  }
  if (before) {
    EXPECT_EQ(open_descriptors(), before);
  }
}

std::uint64_t from_environment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(RelaySchedule, KeepsEveryByteInOrderAndNeverHangs) {
  const std::uint64_t first = from_environment("VANTOR_SCHEDULE_SEED", 1);
  const std::uint64_t count = from_environment("VANTOR_SCHEDULES", 40);
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    run_schedule(make_schedule(seed));
    if (HasFatalFailure() || HasNonfatalFailure()) break;  // one seed to replay is enough
  }
}

}  // namespace
}  // namespace vantor::proxy

// One UDP listening socket and its sessions: each client address and port gets a session with
// an upstream socket of its own, connected to the entry's upstream; datagrams go through that
// pair both ways, each as it came, and replies leave from the local address that the client
// sent to. Everything of one relay runs on one executor, run by one thread (or a strand), so it
// takes no lock: the socket, the session table, the idle timer and the one batch buffer that
// every datagram passes through, in and out before the next batch is read. Where the system
// can, a batch comes in one call and each run of it bound for one socket leaves in one call.
// An idle session holds an upstream socket and a table entry, no buffer and no coroutine.
//
// Where receives wait in the system itself (platform::receives_wait_in_system(), Windows), a
// socket waits with one receive rather than for readiness, and takes the datagrams behind the
// one it got without waiting, as after a readiness wait: the listening socket's receive waits
// in a buffer of the batch, a session's in a buffer of its own, so that there an idle session
// holds that buffer too.
//
// The relay is owned by the operations it has pending: close() ends them, and so does the run
// time's shutdown, which drops them where they stand.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/datagram.h"
#include "platform/datagram_batch.h"
#include "proxy/forwarder/forwarder.h"
#include "proxy/lookup/blocking_pool.h"
#include "proxy/udp/counters.h"
#include "proxy/udp/send_run.h"
#include "proxy/udp/session_table.h"

namespace vantor::proxy::udp {

using Socket = asio::ip::udp::socket;

// Room for the largest datagram (65 527 bytes over IPv6) and more, so that the system never cuts
// one.
inline constexpr std::size_t kDatagramRoom = 64 * 1024;

// Datagrams the listening socket takes in one call, where the system can.
inline constexpr std::size_t kBatch = 16;

// When sessions end for want of datagrams or of room.
struct Limits {
  std::chrono::milliseconds timeout{60'000};
  std::size_t max_sessions = 10'000;
};

class ListenRelay final : public std::enable_shared_from_this<ListenRelay>,
                    private platform::DatagramReceiver {
 public:
  // Takes `listen`, bound and readied (prepare_datagram_socket); its executor runs the relay.
  // New sessions take `control`'s target as they start, and choose among its upstreams; `pool`
  // serves the upstreams' lookups when their text is no numeric address, and must outlive the
  // relay.
  ListenRelay(Socket listen, std::shared_ptr<ForwarderControl> control, BlockingPool* pool,
              Limits limits, std::shared_ptr<Counters> counters);

  // Starts serving. Call on the socket's executor, once.
  void start();
  // Closes the listening socket and ends every session. Call on the socket's executor.
  void close();

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  void wait_listen();
  void read_listen();
  void forward_batch(std::size_t count);
  // The session that a client's datagram goes to, started for it if need be; null when the
  // datagram was refused, or is held while the session's upstream is looked up.
  SessionPtr session_for(const ClientAddress& from, const platform::DatagramDestination& to,
                         std::span<const char> data);
  SessionPtr start_session(const ClientAddress& from, const platform::DatagramDestination& to,
                           std::shared_ptr<const Target> target, std::span<const char> first);
  // `last`: why the upstream tried before failed, for the session's end when none is left.
  void connect_next(const SessionPtr& session, std::span<const char> first,
                    std::error_code last = {});
  std::error_code connect_upstream(const SessionPtr& session,
                                   const asio::ip::udp::endpoint& upstream);
  void upstream_failed(const SessionPtr& session, const std::error_code& ec);
  void upstream_answered(Session& session);
  // Sends `run` up through the session's upstream socket, in as few calls as it takes.
  void send_up(const SessionPtr& session, std::span<const platform::OutgoingDatagram> run);
  void wait_upstream(const SessionPtr& session);
  void read_upstream(const SessionPtr& session);
  // Sends the first `count` datagrams of slots_ down to the session's client.
  void send_down(Session& session, std::size_t count);
  void send_down(Session& session, std::span<const platform::OutgoingDatagram> run);
  void count_run(const RunOutcome& out, Direction d);
  // Takes its own reference: the table's goes as the session leaves it.
  void end_session(SessionPtr session, std::string_view why);
  void arm_idle_timer();
  void end_idle_sessions();
  // Receives that wait in the system.
  std::shared_ptr<platform::DatagramReceiver> receiver();
  void receive_upstream(const SessionPtr& session);
  void received(std::shared_ptr<platform::ReceiveSlot> slot,
                Result<void, platform::OsError> outcome) override;
  void listen_received(std::shared_ptr<platform::ReceiveSlot> slot,
                       Result<void, platform::OsError> outcome);
  void upstream_received(const SessionPtr& session, Result<void, platform::OsError> outcome);
  friend asio::awaitable<void> resolve_upstream(std::shared_ptr<ListenRelay> self,
                                                SessionPtr session, std::string address);

  Socket listen_;
  std::shared_ptr<ForwarderControl> control_;
  BlockingPool* pool_;
  Limits limits_;
  std::shared_ptr<Counters> counters_;
  SessionTable<SessionPtr> table_;
  asio::steady_timer idle_timer_;
  bool timer_armed_ = false;
  bool closed_ = false;
  // What the listening socket and the upstream sockets receive, a batch of datagrams at a time
  // where the system takes several in one call. Each batch is handed on whole before the next
  // receive, so the sockets share it.
  std::unique_ptr<char[]> batch_buffer_;
  std::array<ClientAddress, kBatch> senders_;
  std::array<platform::DatagramSlot, kBatch> slots_;
  std::array<platform::OutgoingDatagram, kBatch> outgoing_;  // a batch on its way out
  // The listening socket's receive that waits in the system.
  platform::ReceiveSlot waiting_;
};

}  // namespace vantor::proxy::udp

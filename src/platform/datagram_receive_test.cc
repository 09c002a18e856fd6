/*
 * Runs waiting receives over real loopback sockets and checks what each one reports: data, sender,
 * local address or failure. A test starts receives on a shared fixture, sends from a second socket
 * or closes the first, then runs the io_context until enough results have gathered. The fixture's
 * buffers belong to the object that the receives keep alive, and a completion copies its findings
 * out of them before the test looks. Everything runs on the test's own thread, so the results need
 * no lock.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/datagram.h"

namespace vantor::platform {
namespace {

using asio::ip::udp;

// A socket on 127.0.0.1 that reports where each datagram came to, and what its receives got.
struct Receiving : DatagramReceiver, std::enable_shared_from_this<Receiving> {
  // Prepares the socket between open and bind, so that no datagram can arrive before local
  // addresses are being reported. Receives start separately, because shared_from_this() does not
  // work until the constructor has finished and a shared_ptr owns the object.
  explicit Receiving(asio::io_context& io) : socket(io) {
    socket.open(udp::v4());
    auto native = static_cast<NativeSocket>(socket.native_handle());
    EXPECT_TRUE(prepare_datagram_socket(native, false, true));
    socket.bind({asio::ip::make_address("127.0.0.1"), 0});
    for (Slot& s : slots) {
      s.slot.datagram.data = s.data;
      s.slot.datagram.room = sizeof s.data;
      s.slot.datagram.from = s.from.data();
      s.slot.datagram.from_room = s.from.capacity();
      s.slot.destinations = true;
    }
  }

  // Buffers of one receive, which must stay in place until it completes; 65536 bytes is above the
  // largest datagram of 65527, so none is cut.
  struct Slot {
    ReceiveSlot slot;
    char data[65536];
    udp::endpoint from;
  };

  struct Got {
    std::string data;
    unsigned short from_port = 0;
    std::string from_address;
    DatagramDestination to;
    bool failed = false;
  };

  void start(std::size_t i) {
    // The aliasing pointer points at the slot but shares ownership of the whole fixture, so the
    // buffers and the socket outlive the waiting receive.
    start_receive(socket, std::shared_ptr<ReceiveSlot>(shared_from_this(), &slots[i].slot),
                  shared_from_this());
  }

  // Records one result per completed receive and starts no new one, so a test gets as many results
  // as it started receives. On failure only the flag is set, since the slot's size and sender mean
  // nothing then.
  void received(std::shared_ptr<ReceiveSlot> slot, Result<void, OsError> outcome) override {
    Got g;
    g.failed = !outcome;
    if (outcome) {
      const DatagramSlot& d = slot->datagram;
      g.data.assign(d.data, d.size);
      udp::endpoint from;
      // The sender is in the system's own form, address family included, so copying its bytes is
      // enough for port() and address() to read it.
      std::memcpy(from.data(), d.from, d.from_length);
      g.from_port = from.port();
      g.from_address = from.address().to_string();
      g.to = d.to;
    }
    got.push_back(g);
  }

  udp::socket socket;
  Slot slots[2];
  std::vector<Got> got;
};

// Gives up after 2000 rounds of 5 ms, about 10 s, leaving the caller's size check to fail. Nothing
// restarts io, so a receive must be waiting to keep it from running out of work.
void run_until(asio::io_context& io, const std::vector<Receiving::Got>& got, std::size_t n) {
  for (int i = 0; i < 2000 && got.size() < n; ++i) io.run_for(std::chrono::milliseconds(5));
}

TEST(WaitingReceive, TakesDatagramsInOrderWithSenderAndLocalAddress) {
  asio::io_context io;
  auto r = std::make_shared<Receiving>(io);
  r->start(0);
  // Both receives wait before anything is sent, so the results also show that datagrams are
  // matched to receives in order.
  r->start(1);
  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string big(9000, 'x');
  sender.send_to(asio::buffer(std::string("first")), r->socket.local_endpoint());
  sender.send_to(asio::buffer(big), r->socket.local_endpoint());
  run_until(io, r->got, 2);
  ASSERT_EQ(r->got.size(), 2u);
  EXPECT_EQ(r->got[0].data, "first");
  EXPECT_EQ(r->got[1].data, big);
  for (const auto& g : r->got) {
    EXPECT_FALSE(g.failed);
    EXPECT_EQ(g.from_port, sender.local_endpoint().port());
    ASSERT_EQ(g.to.family, DatagramDestination::Family::v4);
    EXPECT_EQ(g.to.address[0], 127);
    EXPECT_EQ(g.to.address[3], 1);
  }
}

// Whether a socket bound to `address` sends from it, as a plain receive sees it: Wine's sockets
// send from 127.0.0.1 whatever loopback address they are bound to.
bool sends_from(asio::io_context& io, const char* address) {
  udp::socket to(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket from(io, udp::endpoint(asio::ip::make_address(address), 0));
  from.send_to(asio::buffer(std::string("where")), to.local_endpoint());
  char room[16];
  udp::endpoint sender;
  // Blocks until the datagram sent just above arrives; io is not run for it.
  to.receive_from(asio::buffer(room), sender);
  return sender.address().to_string() == address;
}

TEST(WaitingReceive, ReportsTheSendersAddress) {
  asio::io_context io;
  if (!sends_from(io, "127.0.0.2")) GTEST_SKIP() << "sockets here send from 127.0.0.1 only";
  auto r = std::make_shared<Receiving>(io);
  r->start(0);
  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  sender.send_to(asio::buffer(std::string("from two")), r->socket.local_endpoint());
  run_until(io, r->got, 1);
  ASSERT_EQ(r->got.size(), 1u);
  EXPECT_EQ(r->got[0].from_address, "127.0.0.2");
  EXPECT_EQ(r->got[0].from_port, sender.local_endpoint().port());
}

TEST(WaitingReceive, TakesAnEmptyDatagram) {
  asio::io_context io;
  auto r = std::make_shared<Receiving>(io);
  r->start(0);
  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A datagram of no bytes is still a datagram: its receive must complete with success and size 0,
  // not look like a failure or go on waiting.
  sender.send_to(asio::buffer(std::string()), r->socket.local_endpoint());
  run_until(io, r->got, 1);
  ASSERT_EQ(r->got.size(), 1u);
  EXPECT_FALSE(r->got[0].failed);
  EXPECT_EQ(r->got[0].data, "");
}

TEST(WaitingReceive, FailsWhenItsSocketCloses) {
  asio::io_context io;
  auto r = std::make_shared<Receiving>(io);
  r->start(0);
  // Lets the receive settle into waiting first, so that closing ends one already under way; its
  // failure arrives through received() like any other result.
  io.run_for(std::chrono::milliseconds(10));
  r->socket.close();
  run_until(io, r->got, 1);
  ASSERT_EQ(r->got.size(), 1u);
  EXPECT_TRUE(r->got[0].failed);
}

}  // namespace
}  // namespace vantor::platform

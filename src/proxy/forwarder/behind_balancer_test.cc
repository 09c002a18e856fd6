/*
 * Runs a real forwarder on loopback between a simulated balancer and an upstream that answers
 * once, and checks what became of the client. Each row of kCases gives the bytes sent, the policy
 * and the expected outcome; expect_case() plays one row and compares the DEBUG line, the refusal
 * counts and the bytes that arrive at both ends. The tasks report through pointers to its local
 * variables, which it reads once the balancer is done and the expected lines are logged. Two tests
 * run the whole table, without workers and with two; the last one pins the refusal labels.
 */
#include "proxy/forwarder/behind_balancer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/this_coro.hpp>

#include "proxy/forwarder/forwarder.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;
using Ranges = std::vector<AddressRange>;

// `prefix` counts bits. Text that is no address makes make_address() throw, so a mistyped row
// fails the test rather than matching nothing.
AddressRange range(std::string_view address, unsigned prefix) {
  return {asio::ip::make_address(std::string(address)), prefix};
}

// The length is given because the signature contains a NUL, at which a string made from the
// literal alone would end after four bytes. Must stay above the v2 headers, which are built from
// it in order of definition.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 PROXY header from 192.0.2.7:5000 to 198.51.100.1:443, with a TLV of two bytes.
const std::string kV2Tcp4 =
    kSig + std::string("\x21\x11\x00\x11\xC0\x00\x02\x07\xC6\x33\x64\x01\x13\x88\x01\xBB", 16) +
    std::string("\x04\x00\x02hi", 5);
// From [2001:db8::7]:5000 to [2001:db8::1]:443.
const std::string kV2Tcp6 =
    kSig +
    std::string("\x21\x21\x00\x24"
                "\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07"
                "\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
                "\x13\x88\x01\xBB",
                40);
const std::string kV2Local = kSig + std::string("\x20\x00\x00\x00", 4);
// Names the same addresses and ports as kV2Tcp4, so rows of either version expect the same text
// upstream.
const std::string kFromHeader = "PROXY TCP4 192.0.2.7 198.51.100.1 5000 443\r\n";

// Sends `pieces` one write and a pause apart, half-closes, and reads to the end; `bound` is
// the balancer's own address. Sets `done` as it ends.
asio::awaitable<void> balancer(Endpoint to, std::vector<std::string> pieces, std::string* reply,
                               Endpoint* bound, bool* done) {
  // Sets the flag from a destructor, so it is set on every way out, the early return after a
  // failed connect included; expect_case() waits for it.
  struct Done {
    bool* done;
    ~Done() { *done = true; }
  } tell{done};
  Socket s(co_await asio::this_coro::executor);
  if (auto [err] = co_await s.async_connect(to); err) co_return;
  *bound = s.local_endpoint();
  for (const std::string& piece : pieces) {
    co_await write_all(s, piece);
    // The pause makes it likely that each piece reaches the forwarder in a read of its own, which
    // is what the rows "in pieces" are about.
    asio::steady_timer pause(s.get_executor(), std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::error_code ignored;
  // Ends the client's bytes, which the upstream waits for before it replies. In the rows cut
  // short, this end is what the forwarder reports as "closed". An error is ignored, since a
  // forwarder that refused may have closed the connection already.
  s.shutdown(Socket::shutdown_send, ignored);
  co_await read_to_end(s, *reply);
}

// Accepts one connection, reads it to the end into `got`, replies and closes.
asio::awaitable<void> upstream_once(Acceptor a, std::string* got) {
  // Stays waiting here when the forwarder refuses the client, so `got` remains empty.
  auto [err, s] = co_await a.async_accept();
  if (err) co_return;
  Socket peer(std::move(s));
  // The reply's five bytes are the "Server->Client: 5 bytes" that expect_case() looks for.
  co_await reply_after_end(&peer, "reply", got);
}

// `client` and `line` may hold {sender}, {sender_port}, {listen} and {listen_port}, which filled()
// replaces, because the ports are known only at run time.
struct Case {
  const char* name;
  std::vector<std::string> pieces;  // what the balancer sends
  // What the upstream receives after vantor's own v1 header, which tells this client
  // ({sender} is the balancer's address): nothing when the connection is refused.
  std::string client;
  // What follows the header upstream. Its size is also the "Client->Server" total expected in the
  // closing line, so header bytes must not be counted there.
  std::string payload;
  // Absent when the client is relayed; otherwise the one reason that must be counted, once.
  std::optional<Refusal> refused;
  std::string line;  // the DEBUG line that tells what became of the client
  std::optional<Ranges> allow = std::nullopt;
  Ranges deny = {};
  // Loopback, where the test's balancer connects from, so a row is refused as unlisted only if it
  // sets other ranges.
  Ranges senders = {range("127.0.0.0", 8)};
};

const Case kCases[] = {
    {"a v1 header with the client's first bytes behind it",
     {kFromHeader + "hello"},
     "TCP4 192.0.2.7 198.51.100.1 5000 443",
     "hello",
     std::nullopt,
     "Downstream 192.0.2.7:5000 connected to {listen} through {sender}"},
    {"a v1 header in pieces",
     {"PROX", "Y TCP4 192.0.2.7 198.51.100.1 5000 443\r", "\nhel", "lo"},
     "TCP4 192.0.2.7 198.51.100.1 5000 443",
     "hello",
     std::nullopt,
     "Downstream 192.0.2.7:5000 connected to {listen} through {sender}"},
    {"a v2 header with a TLV",
     {kV2Tcp4 + "hello"},
     "TCP4 192.0.2.7 198.51.100.1 5000 443",
     "hello",
     std::nullopt,
     "Downstream 192.0.2.7:5000 connected to {listen} through {sender}"},
    {"a v2 header in pieces",
     {kV2Tcp4.substr(0, 5), kV2Tcp4.substr(5, 14), kV2Tcp4.substr(19), "hello"},
     "TCP4 192.0.2.7 198.51.100.1 5000 443",
     "hello",
     std::nullopt,
     "Downstream 192.0.2.7:5000 connected to {listen} through {sender}"},
    {"a v2 header of IPv6 addresses",
     {kV2Tcp6 + "hello"},
     "TCP6 2001:db8::7 2001:db8::1 5000 443",
     "hello",
     std::nullopt,
     "Downstream [2001:db8::7]:5000 connected to {listen} through {sender}"},
    {"a v2 LOCAL header: the connection's own addresses",
     {kV2Local + "hello"},
     "TCP4 127.0.0.1 127.0.0.1 {sender_port} {listen_port}",
     "hello",
     std::nullopt,
     "Downstream {sender} connected to {listen}"},
    {"a v1 UNKNOWN header: the connection's own addresses",
     {"PROXY UNKNOWN\r\n"},
     "TCP4 127.0.0.1 127.0.0.1 {sender_port} {listen_port}",
     "",
     std::nullopt,
     "Downstream {sender} connected to {listen}"},
    {"deny judges the header's client",
     {kFromHeader + "hello"},
     "",
     "",
     Refusal::denied,
     "Downstream 192.0.2.7:5000 refused by the allow and deny lists of {listen}",
     std::nullopt,
     {range("192.0.2.0", 24)}},
    {"allow judges the header's client, not the balancer",
     {kFromHeader},
     "",
     "",
     Refusal::denied,
     "Downstream 192.0.2.7:5000 refused by the allow and deny lists of {listen}",
     Ranges{range("127.0.0.0", 8)}},
    {"allow serves the header's client",
     {kFromHeader},
     "TCP4 192.0.2.7 198.51.100.1 5000 443",
     "",
     std::nullopt,
     "Downstream 192.0.2.7:5000 connected to {listen} through {sender}",
     Ranges{range("192.0.2.0", 24)}},
    {"a LOCAL header is judged as the balancer",
     {kV2Local},
     "",
     "",
     Refusal::denied,
     "Downstream {sender} refused by the allow and deny lists of {listen}",
     std::nullopt,
     {range("127.0.0.1", 32)}},
    {"a sender that is not listed",
     {kFromHeader + "hello"},
     "",
     "",
     Refusal::unlisted_sender,
     "Downstream {sender} refused by {listen}: not a balancer that accept_proxy_protocol lists",
     std::nullopt,
     {},
     {range("10.0.0.0", 8)}},
    {"no header",
     {"hello"},
     "",
     "",
     Refusal::header_missing,
     "Downstream {sender} refused by {listen}: no PROXY header"},
    {"a malformed header",
     {"PROXY TCP4 192.0.2.7 198.51.100.1 5000\r\nhello"},
     "",
     "",
     Refusal::header_malformed,
     "Downstream {sender} refused by {listen}: malformed PROXY header: not a protocol, two "
     "addresses and two ports"},
    {"a v1 header that is too long",
     {"PROXY UNKNOWN " + std::string(200, 'x') + "\r\n"},
     "",
     "",
     Refusal::header_too_long,
     "Downstream {sender} refused by {listen}: PROXY header longer than 107 bytes"},
    {"a header cut short",
     {"PROXY TCP4 192.0"},
     "",
     "",
     Refusal::header_truncated,
     "Downstream {sender} refused by {listen}: closed after 16 bytes of a PROXY header"},
    {"a v2 header cut short",
     {kV2Tcp4.substr(0, 20)},
     "",
     "",
     Refusal::header_truncated,
     "Downstream {sender} refused by {listen}: closed after 20 bytes of a PROXY header"},
    {"nothing at all",
     {},
     "",
     "",
     Refusal::header_truncated,
     "Downstream {sender} refused by {listen}: closed before any PROXY header"},
};

// The order of the fields does not matter: the closing brace keeps "{sender}" from matching within
// "{sender_port}".
std::string filled(std::string text, const Endpoint& sender, const Endpoint& listen) {
  const std::pair<std::string, std::string> kFields[] = {
      {"{sender_port}", std::to_string(sender.port())},
      {"{listen_port}", std::to_string(listen.port())},
      {"{sender}", to_text(sender)},
      {"{listen}", to_text(listen)}};
  for (const auto& [name, value] : kFields) {
    // Searches from the start again after each replacement, which ends because no value contains a
    // placeholder.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Compares the whole message and the level, so the right text logged at another level does not
// count.
bool has_line(const logging::ScopedCapture& capture, const std::string& line) {
  auto events = capture.events();
  return std::any_of(events.begin(), events.end(), [&](const auto& e) {
    return e.level == logging::Level::Debug && e.message == line;
  });
}

// One balancer's connection through a forwarder whose route sends a v1 header upstream, on
// `workers` (the relay engines where the system has them) or, with none, on the portable path.
void expect_case(const Case& c, const std::vector<asio::any_io_executor>& workers, Net& net) {
  SCOPED_TRACE(c.name);
  // Opened before the forwarder is made, so that none of its lines is missed.
  logging::ScopedCapture capture(logging::Level::Debug);
  auto upstream = net.listen();
  Endpoint listen{kLoopback.address(), net.closed_port()};
  // The v1 header sent upstream is what lets the upstream's bytes show which client the forwarder
  // settled on.
  ClientPolicy policy{c.allow, c.deny, HeaderVersion::v1, c.senders};
  Forwarder forwarder = Forwarder::make(listen, to_text(upstream.local_endpoint()),
                                        {net.io.get_executor(), &net.pool, workers}, policy);
  std::string at_upstream, reply;
  Endpoint sender;
  bool done = false;
  // Moves the acceptor away, so its endpoint has to be read before this, as the forwarder's route
  // does above.
  net.spawn(upstream_once(std::move(upstream), &at_upstream));
  net.spawn(forwarder.run());
  net.spawn(balancer(listen, c.pieces, &reply, &sender, &done));
  const std::string closed = fmt::format(
      "Connection closed. Client->Server: {} bytes, Server->Client: 5 bytes", c.payload.size());
  // The expected line is filled in anew at each check, because `sender` is set only once the
  // balancer has connected. A relayed connection must also have logged its totals; a refused one
  // has none to wait for.
  ASSERT_TRUE(net.run_until([&] {
    return done && has_line(capture, filled(c.line, sender, listen)) &&
           (c.refused || has_line(capture, closed));
  })) << filled(c.line, sender, listen) << " in\n" << [&] {
    // Evaluated only when the wait fails: shows every captured line beside the expected one.
    std::string all;
    for (const auto& e : capture.events()) all += e.message + "\n";
    return all;
  }();
  const auto& counts = *forwarder.control()->target()->refusals;
  for (std::size_t r = 0; r < kRefusalKinds; ++r) {
    // Goes through every reason, not just the expected one, so a refusal counted twice or under a
    // second reason fails. With `refused` absent the comparison is false throughout, and all
    // counts must be zero.
    const auto reason = static_cast<Refusal>(r);
    EXPECT_EQ(counts.count(reason), c.refused == reason ? 1U : 0U) << refusal_name(reason);
  }
  if (c.refused) {
    // A refused client must leave no trace upstream, not even the forwarder's own header, and the
    // balancer gets no answer.
    EXPECT_EQ(at_upstream, "");
    EXPECT_EQ(reply, "");
    return;
  }
  EXPECT_EQ(at_upstream, filled("PROXY " + c.client + "\r\n", sender, listen) + c.payload);
  EXPECT_EQ(reply, "reply");
}

TEST(BehindBalancer, OnThePortablePath) {
  for (const Case& c : kCases) {
    // A new network for each row, so no task or socket of one row reaches into the next.
    Net net;
    expect_case(c, {}, net);
  }
}

TEST(BehindBalancer, OnTheWorkers) {
  for (const Case& c : kCases) {
    // Declared before the network: the accept loop on net.io may hold sockets made for them.
    Workers workers(2);
    Net net;
    expect_case(c, workers.executors(), net);
  }
}

// Walks the reasons by number, so the list pins their order as well as their spelling; a reason
// added to kRefusalKinds needs its label here.
TEST(RefusalName, OneLabelEachReason) {
  std::vector<std::string_view> names;
  for (std::size_t r = 0; r < kRefusalKinds; ++r) names.push_back(refusal_name(Refusal(r)));
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "policy", "unlisted_sender", "proxy_header_missing",
                       "proxy_header_malformed", "proxy_header_too_long", "proxy_header_truncated",
                       "proxy_header_late"}));
}

}  // namespace
}  // namespace vantor::proxy

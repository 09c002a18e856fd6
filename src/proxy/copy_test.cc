#include <array>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "proxy/error.h"
#include "proxy/relay.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using namespace testing;

// The four sockets of one relayed connection: client <-> down (relay) up <-> server.
struct Wires {
  Socket client, down, up, server;
};

Wires connect_wires(Net& net) {
  auto relay_side = net.listen();
  auto server_side = net.listen();
  Socket client(net.io), up(net.io);
  client.connect(relay_side.local_endpoint());
  up.connect(server_side.local_endpoint());
  return {std::move(client), relay_side.accept(), std::move(up), server_side.accept()};
}

asio::awaitable<void> copy_into(Socket* down, Socket* up, CopyPath path,
                                std::optional<Result<Counts, std::error_code>>* out) {
  auto result = co_await copy_both(*down, *up, path);
  out->emplace(std::move(result));
}

// Sends `data`, half-closes, and reads to the end, both at once.
asio::awaitable<void> send_and_read(Socket* s, std::string data, std::string* got) {
  using namespace asio::experimental::awaitable_operators;
  auto send = [](Socket* sock, std::string d) -> asio::awaitable<void> {
    co_await write_all(*sock, d);
    std::error_code ignored;
    sock->shutdown(Socket::shutdown_send, ignored);
  };
  auto sending = send(s, std::move(data));
  auto reading = read_to_end(*s, *got);
  co_await (std::move(sending) && std::move(reading));
}

// Reads to the end, then sends `reply` and closes.
asio::awaitable<void> reply_after_end(Socket* s, std::string reply, std::string* got) {
  co_await read_to_end(*s, *got);
  co_await write_all(*s, reply);
  std::error_code ignored;
  s->close(ignored);
}

class CopyBoth : public ::testing::TestWithParam<CopyPath> {};

TEST_P(CopyBoth, CarriesBothDirectionsIntactAtOnceAndCountsThem) {
  Net net;
  Wires w = connect_wires(net);
  const std::string up_data = pattern(3 << 20, 7), down_data = pattern((2 << 20) + 333, 8);
  std::string at_server, at_client;
  std::optional<Result<Counts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(send_and_read(&w.client, up_data, &at_client));
  net.spawn(send_and_read(&w.server, down_data, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << error_text(result->error());
  EXPECT_EQ((*result)->client_to_server, up_data.size());
  EXPECT_EQ((*result)->server_to_client, down_data.size());
  EXPECT_TRUE(at_server == up_data) << at_server.size();
  EXPECT_TRUE(at_client == down_data) << at_client.size();
}

TEST_P(CopyBoth, PassesTheClientsEndOnBeforeTheReply) {
  Net net;
  Wires w = connect_wires(net);
  const std::string request = pattern(100, 1), reply = pattern(50000, 2);
  std::string at_server, at_client;
  std::optional<Result<Counts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(send_and_read(&w.client, request, &at_client));
  net.spawn(reply_after_end(&w.server, reply, &at_server));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(at_server, request);
  EXPECT_TRUE(at_client == reply) << at_client.size();
  EXPECT_EQ((*result)->client_to_server, 100U);
  EXPECT_EQ((*result)->server_to_client, 50000U);
}

// Reads the first bytes that arrive on `s`, then resets the connection.
asio::awaitable<void> reset_after_read(Socket* s) {
  std::array<char, 16> buf;
  co_await s->async_read_some(asio::buffer(buf));
  std::error_code ignored;
  s->set_option(asio::socket_base::linger(true, 0), ignored);
  s->close(ignored);
}

TEST_P(CopyBoth, EndsWithTheResetOfEitherSide) {
  Net net;
  Wires w = connect_wires(net);
  std::optional<Result<Counts, std::error_code>> result;
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn(reset_after_read(&w.server));
  // The client keeps its side open: only the reset can end the copy.
  net.spawn([](Socket* s) -> asio::awaitable<void> { co_await write_all(*s, "hello"); }(&w.client));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(error_text(result->error()), os_text(asio::error::connection_reset));
}

// The server resets at once while the client keeps sending: writes towards the server fail
// (a broken pipe must be an error, not a signal that ends the process).
TEST_P(CopyBoth, EndsWhenWritingTowardsAResetPeer) {
  Net net;
  Wires w = connect_wires(net);
  std::optional<Result<Counts, std::error_code>> result;
  std::error_code ignored;
  w.server.set_option(asio::socket_base::linger(true, 0), ignored);
  w.server.close(ignored);
  net.spawn(copy_into(&w.down, &w.up, GetParam(), &result));
  net.spawn([](Socket* s) -> asio::awaitable<void> {
    co_await write_all(*s, pattern(4 << 20, 5));
  }(&w.client));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

std::string path_name(const ::testing::TestParamInfo<CopyPath>& path) {
  return path.param == CopyPath::best ? "Best" : "Buffers";
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyBoth, ::testing::Values(CopyPath::best, CopyPath::buffers),
                         path_name);

}  // namespace
}  // namespace vantor::proxy

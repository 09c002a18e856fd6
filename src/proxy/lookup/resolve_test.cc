/*
 * Exercises the three ways to turn a host:port text into endpoints: the blocking lookup called
 * directly, the coroutine that hands it to the pool, and the variant that blocks its caller. The
 * later tests shut the pool down first to tell texts that are parsed on the spot from those that
 * need a job. Names go to the system's resolver, so checks on them avoid relying on the number or
 * order of addresses.
 */
#include "proxy/lookup/resolve.h"

#include <algorithm>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "proxy/error.h"
#include "proxy/testing.h"

namespace vantor::proxy {
namespace {

using testing::Net;

TEST(Lookup, ReportsMalformedTextsWithFixedErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The split comes first, so a text without a colon never reaches the port check. "[::1]:80:x"
  // splits at its last colon, which makes "x" the port.
  const Case kCases[] = {
      {"localhost", "invalid socket address"},   {"", "invalid socket address"},
      {"localhost:", "invalid port value"},      {"localhost:99999", "invalid port value"},
      {"localhost:65536", "invalid port value"}, {"localhost:-1", "invalid port value"},
      {"localhost:http", "invalid port value"},  {"localhost:8080 ", "invalid port value"},
      {"[::1]:80:x", "invalid port value"},
  };
  for (const Case& c : kCases) {
    auto got = lookup(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(error_text(got.error()), c.want) << c.text;
  }
}

// The last colon of "::1:+8080" is at index 3, leaving host "::1" and port "+8080", read as 8080.
TEST(Lookup, SplitsAtTheLastColonAndAcceptsAPlusSign) {
  // The host part "::1" holds colons of its own.
  auto v6 = lookup("::1:+8080");
  ASSERT_TRUE(v6.has_value()) << error_text(v6.error());
  ASSERT_EQ(v6->size(), 1U);
  EXPECT_EQ(to_text(v6->front()), "[::1]:8080");
  auto v4 = lookup("127.0.0.1:0");
  ASSERT_TRUE(v4.has_value()) << error_text(v4.error());
  ASSERT_EQ(v4->size(), 1U);
  EXPECT_EQ(to_text(v4->front()), "127.0.0.1:0");
}

TEST(Lookup, ResolvesLocalhost) {
  auto got = lookup("localhost:80");
  ASSERT_TRUE(got.has_value()) << error_text(got.error());
  auto loopback = Endpoint(asio::ip::make_address_v4("127.0.0.1"), 80);
  // Searched for, not compared with the front: localhost may give ::1 as well, in either order.
  EXPECT_NE(std::find(got->begin(), got->end(), loopback), got->end());
}

TEST(Lookup, FailsForUnknownAndEmptyHosts) {
  EXPECT_FALSE(lookup("no-such-host.invalid:80").has_value());
  EXPECT_FALSE(lookup(":80").has_value());
  // Stripping the brackets leaves an empty host, which must fail just as ":80" does.
  EXPECT_FALSE(lookup("[]:80").has_value());
}

TEST(Lookup, AsksForABracketedHostWithoutItsBrackets) {
  auto plain = lookup("[::1]:7002");
  ASSERT_TRUE(plain.has_value()) << error_text(plain.error());
  ASSERT_EQ(plain->size(), 1U);
  EXPECT_EQ(to_text(plain->front()), "[::1]:7002");
  auto name = lookup("[localhost]:7002");
  ASSERT_TRUE(name.has_value()) << error_text(name.error());
  EXPECT_FALSE(name->empty());
}

// `out` stays empty until the lookup ends, so a coroutine that never finished differs from one
// that got an error. Pool and `out` must outlive the run.
asio::awaitable<void> resolve_into(std::string text, BlockingPool* pool,
                                   std::optional<Lookup>* out) {
  *out = co_await resolve(std::move(text), *pool);
}

TEST(Resolve, NumericTextsNeedNoLookup) {
  Net net;
  net.pool.shutdown();  // a lookup would now never complete
  std::optional<Lookup> v4, v6;
  net.spawn(resolve_into("10.0.0.1:80", &net.pool, &v4));
  net.spawn(resolve_into("[fe80::1%3]:443", &net.pool, &v6));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(v4 && v4->has_value() && v6 && v6->has_value());
  EXPECT_EQ(to_text((*v4)->at(0)), "10.0.0.1:80");
  EXPECT_EQ(to_text((*v6)->at(0)), "[fe80::1%3]:443");
}

TEST(Resolve, LooksUpNamesOnThePool) {
  Net net;
  std::optional<Lookup> name, bad;
  net.spawn(resolve_into("localhost:7", &net.pool, &name));
  // Not a numeric address, so it goes to the pool too, and the port error comes back from the job.
  net.spawn(resolve_into("localhost:port", &net.pool, &bad));
  ASSERT_TRUE(net.run());
  ASSERT_TRUE(name && bad);
  ASSERT_TRUE(name->has_value());
  EXPECT_FALSE((*name)->empty());
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(error_text(bad->error()), "invalid port value");
}

TEST(ResolveBlocking, WaitsForTheLookup) {
  Net net;
  auto got = resolve_blocking("localhost:9", net.pool);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_FALSE((*got)->empty());
  auto bad = resolve_blocking("nocolon", net.pool);
  // The outer result only says that the job ran; the malformed text is the inner one's error.
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(error_text(bad->error()), "invalid socket address");
}

TEST(ResolveBlocking, ALookupThatCannotRunIsAnErrorOfItsOwn) {
  Net net;
  net.pool.shutdown();
  // Answered before the pool is touched, so the shutdown does not matter.
  auto numeric = resolve_blocking("127.0.0.1:9", net.pool);
  ASSERT_TRUE(numeric.has_value() && numeric->has_value());
  auto named = resolve_blocking("localhost:9", net.pool);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error(), std::future_errc::broken_promise);
}

}  // namespace
}  // namespace vantor::proxy

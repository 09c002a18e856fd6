#include "proxy/error.h"

#include <asio/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/resolver.h"

namespace vantor::proxy {
namespace {

// Literal texts, since users see them in log lines.
TEST(ErrorText, OwnErrorsHaveFixedTexts) {
  EXPECT_EQ(error_text(make_error(Errc::invalid_socket_address)), "invalid socket address");
  EXPECT_EQ(error_text(make_error(Errc::invalid_port_value)), "invalid port value");
  EXPECT_EQ(error_text(make_error(Errc::no_addresses)), "could not resolve to any address");
  EXPECT_EQ(error_text(make_error(Errc::write_zero)), "write zero byte into writer");
}

// The wording differs between systems, so the expected text comes from the platform layer; the
// second check pins the code's number, for instance 111 on Linux.
TEST(ErrorText, SystemErrorsCarryTheirCode) {
  std::error_code refused = asio::error::connection_refused;
  EXPECT_EQ(error_text(refused),
            platform::error_text(platform::OsError{asio::error::connection_refused}));
  EXPECT_NE(error_text(refused).find(fmt::format("(os error {})", refused.value())),
            std::string::npos);
}

TEST(ErrorText, ResolverErrorsHaveTheResolversTexts) {
  using platform::ResolverFailure;
  struct Case {
    std::error_code ec;
    ResolverFailure want;
  };
  // The first four belong to Asio's netdb category and the last two to its addrinfo category, so
  // both of the resolver mappings are covered.
  const Case kCases[] = {
      {asio::error::host_not_found, ResolverFailure::NotFound},
      {asio::error::no_data, ResolverFailure::NoData},
      {asio::error::host_not_found_try_again, ResolverFailure::TryAgain},
      {asio::error::no_recovery, ResolverFailure::NoRecovery},
      {asio::error::service_not_found, ResolverFailure::UnknownService},
      {asio::error::socket_type_not_supported, ResolverFailure::SocketType},
  };
  for (const Case& c : kCases) {
    // On failure this prints Asio's own message, which identifies the case.
    EXPECT_EQ(error_text(c.ec), platform::resolver_error_text(c.want)) << c.ec.message();
  }
}

}  // namespace
}  // namespace vantor::proxy

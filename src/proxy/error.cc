#include "proxy/error.h"

#include <optional>

#include <asio/error.hpp>
#include <asio/error_code.hpp>

#include "platform/errors.h"
#include "platform/resolver.h"

namespace vantor::proxy {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vantor.proxy"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::invalid_socket_address:
        return "invalid socket address";
      case Errc::invalid_port_value:
        return "invalid port value";
      case Errc::no_addresses:
        return "could not resolve to any address";
      case Errc::write_zero:
        return "write zero byte into writer";
      case Errc::timed_out:
        return "connect timed out";
    }
    return "unknown error";
  }
};

const Category kCategory;

// The resolver's failure behind one of Asio's resolver errors, or nothing for another error.
std::optional<platform::ResolverFailure> resolver_failure(const std::error_code& ec) {
  using platform::ResolverFailure;
  if (ec.category() == asio::error::get_netdb_category()) {
    switch (static_cast<asio::error::netdb_errors>(ec.value())) {
      case asio::error::host_not_found:
        return ResolverFailure::NotFound;
      case asio::error::no_data:
        return ResolverFailure::NoData;
      case asio::error::host_not_found_try_again:
        return ResolverFailure::TryAgain;
      case asio::error::no_recovery:
        return ResolverFailure::NoRecovery;
    }
  }
  if (ec.category() == asio::error::get_addrinfo_category()) {
    switch (static_cast<asio::error::addrinfo_errors>(ec.value())) {
      case asio::error::service_not_found:
        return ResolverFailure::UnknownService;
      case asio::error::socket_type_not_supported:
        return ResolverFailure::SocketType;
    }
  }
  return std::nullopt;
}

}  // namespace

std::error_code make_error(Errc e) { return {static_cast<int>(e), kCategory}; }

std::error_code os_error(platform::OsError e) { return {e.code, asio::system_category()}; }

std::string error_text(const std::error_code& ec) {
  // Asio reports socket and system errors in a system category of its own (errno on POSIX,
  // the WSA/Win32 code on Windows); other categories carry texts of their own.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return platform::error_text({ec.value()});
  }
  // Asio's own texts for resolver errors are not the system's (and claim an authority that
  // nobody asked); the resolver's texts take their place.
  if (auto failure = resolver_failure(ec)) return platform::resolver_error_text(*failure);
  return ec.message();
}

}  // namespace vantor::proxy

#include "proxy/error.h"

#include <asio/error_code.hpp>

#include "platform/platform.h"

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
    }
    return "unknown error";
  }
};

const Category kCategory;

}  // namespace

std::error_code make_error(Errc e) { return {static_cast<int>(e), kCategory}; }

std::string error_text(const std::error_code& ec) {
  // Asio reports socket and system errors in a system category of its own (errno on POSIX,
  // the WSA/Win32 code on Windows); other categories carry texts of their own.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return platform::error_text({ec.value()});
  }
  return ec.message();
}

}  // namespace vantor::proxy

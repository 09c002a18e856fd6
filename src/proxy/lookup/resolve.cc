#include "proxy/lookup/resolve.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "proxy/error.h"

namespace vantor::proxy {

namespace {

// Only lends the resolver its service: the system's resolver runs on the calling thread. Never
// freed, so that a lookup that is still blocked when the run time has gone, or while the
// process ends, touches nothing freed.
asio::io_context& resolver_context() {
  static asio::io_context* io = new asio::io_context(1);
  return *io;
}

}  // namespace

Lookup lookup(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Err{make_error(Errc::invalid_socket_address)};
  std::string_view host_part = text.substr(0, colon);
  // Brackets are how an IPv6 address with a zone name is written ("[fe80::1%eth0]:80"); the
  // resolver takes the address without them.
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
    host_part = host_part.substr(1, host_part.size() - 2);
  }
  std::string host(host_part);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return Err{make_error(Errc::invalid_port_value)};
  // An empty host would ask the resolver for the loopback addresses instead of failing.
  if (host.empty()) return Err{std::error_code(asio::error::host_not_found)};
  asio::ip::tcp::resolver resolver(resolver_context());
  std::error_code ec;
  // The port is already a number. Asio's default flags would add "address configured", which
  // hides the addresses of a family that no interface of this machine has.
  auto results = resolver.resolve(host, fmt::format("{}", *port),
                                  asio::ip::resolver_base::numeric_service, ec);
  if (ec) return Err{ec};
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

asio::awaitable<Lookup> resolve(std::string text, BlockingPool& pool) {
  if (auto numeric = parse_socket_address(text)) co_return Endpoints{*numeric};
  Lane lane{Lane::Kind::clients, text};
  // Named first: GCC 12 may destroy a temporary argument of a coroutine call inside co_await
  // twice.
  auto job = [text = std::move(text)] { return lookup(text); };
  co_return co_await run_blocking(pool, std::move(job), std::move(lane));
}

Result<Lookup, std::error_code> resolve_blocking(std::string text, BlockingPool& pool,
                                                 const std::shared_ptr<WaitStop>& stop) {
  if (auto numeric = parse_socket_address(text)) return Lookup(Endpoints{*numeric});
  return wait_blocking(
      pool, [text = std::move(text)] { return lookup(text); }, control_lane(), stop);
}

}  // namespace vantor::proxy

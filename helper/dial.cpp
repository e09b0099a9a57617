#include "helper/dial.hpp"

#include <string>

#include "helper/helper.hpp"
#include "helper/hostport.hpp"
#include "helper/lookup.hpp"

namespace helper {
namespace {

// An IPv4 address written in IPv6 form is reached over IPv4, so its reply carries 4 bytes.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Without a lookup when host is empty or an IP literal.
Task<Result<Endpoints>> Resolve(std::string_view host, std::uint16_t port) {
  if (host.empty()) {
    co_return std::pair{Endpoints{{asio::ip::address_v4::loopback(), port}}, std::error_code{}};
  }
  // The text would be cut at a zero byte by the system's resolver, which would then look up a
  // different host than the one asked for.
  if (host.find('\0') != std::string_view::npos) {
    co_return std::pair{Endpoints{}, make_error_code(AddressError::ZeroByteInHost)};
  }
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::pair{Endpoints{{Unmapped(literal), port}}, std::error_code{}};

  auto [lookupError, endpoints] = co_await AsyncLookUp(std::string(host), port, use_nothrow);
  co_return std::pair{std::move(endpoints), lookupError};
}

}  // namespace

Task<Result<Connection>> Dial(std::string_view address) {
  auto executor = co_await asio::this_coro::executor;
  Connection conn(executor);

  auto [hostPort, splitError] = SplitHostPort(address);
  if (splitError) co_return std::pair{std::move(conn), splitError};
  auto [port, portError] = ParsePort(hostPort.Port);
  if (portError) co_return std::pair{std::move(conn), portError};
  auto [endpoints, resolveError] = co_await Resolve(hostPort.Host, port);
  if (resolveError) co_return std::pair{std::move(conn), resolveError};

  std::error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    std::error_code ignored;
    conn.close(ignored);
    conn.open(endpoint.protocol(), ec);
    if (ec) continue;
    SetConnectionOptions(conn);
    std::tie(ec) = co_await conn.async_connect(endpoint, use_nothrow);
    if (!ec) co_return std::pair{std::move(conn), std::error_code{}};
  }
  std::error_code ignored;
  conn.close(ignored);
  co_return std::pair{std::move(conn), ec};
}

}  // namespace helper

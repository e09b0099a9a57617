#include "helper/connect/dial.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/connect/hostport.hpp"
#include "helper/connect/lookup.hpp"
#include "helper/connect/race.hpp"
#include "helper/helper.hpp"
#include "helper/platform/sockets.hpp"

namespace helper {
namespace {

// An IPv4 address written in IPv6 form is reached over IPv4, so its reply carries 4 bytes.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The address of a host that needs no lookup: empty for the local machine, or an IP literal.
std::optional<asio::ip::address> AddressOf(std::string_view host) {
  if (host.empty()) return asio::ip::address_v4::loopback();
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return Unmapped(literal);
}

// One address: a single attempt, exactly as long as the platform lets it last.
Task<Result<Connection>> ConnectOne(const asio::ip::tcp::endpoint& endpoint, Stop& stop) {
  Connection conn(co_await asio::this_coro::executor);
  std::error_code ec = OpenSocket(conn, endpoint.protocol());
  if (!ec) {
    SetConnectionOptions(conn);
    ec = co_await ConnectSocket(conn, endpoint, stop.Slot());
    stop.Unbind();
  }
  if (ec) {
    std::error_code ignored;
    conn.close(ignored);
  }
  co_return std::pair{std::move(conn), ec};
}

// Looks family up for the race, which stops waiting for it when it ends first.
void LookUp(Race race, const std::string& host, std::uint16_t port, Family family,
            const Executor& executor) {
  const auto slot = race.Awaiting(family);
  AsyncLookUp(host, port, family,
              asio::bind_cancellation_slot(
                  slot, asio::bind_executor(
                            executor, [race, family](std::error_code ec, Endpoints found) mutable {
                              race.Answer(family, {std::move(found), ec});
                            })));
}

}  // namespace

Task<Result<Connection>> Dial(std::string_view address, Stop& stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto [hostPort, splitError] = SplitHostPort(address);
  auto [port, portError] = ParsePort(hostPort.Port);
  std::error_code ec = splitError ? splitError : portError;
  // The text would be cut at a zero byte by the system's resolver, which would then look up a
  // different host than the one asked for.
  if (!ec && hostPort.Host.find('\0') != std::string_view::npos) {
    ec = make_error_code(AddressError::ZeroByteInHost);
  }
  if (!ec && stop.Requested()) ec = asio::error::operation_aborted;
  if (ec) co_return std::pair{Connection(executor), ec};
  if (const auto literal = AddressOf(hostPort.Host)) {
    co_return co_await ConnectOne({*literal, port}, stop);
  }
  // A name: both families at once, each on its own, so that one whose answer is slow or never
  // comes holds up neither the other nor the connect.
  Race race(executor, Family::IPv6);
  const std::string host(hostPort.Host);
  LookUp(race, host, port, Family::IPv6, executor);
  LookUp(race, host, port, Family::IPv4, executor);
  co_return co_await race.Run(stop);
}

}  // namespace helper

#include "helper/dial.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper.hpp"
#include "helper/hostport.hpp"
#include "helper/lookup.hpp"

namespace helper {
namespace {

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// An IPv4 address written in IPv6 form is reached over IPv4, so its reply carries 4 bytes.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Without a lookup when host is empty or an IP literal.
Task<Result<Endpoints>> Resolve(std::string_view host, std::uint16_t port, Stop& stop) {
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

  auto [lookupError, endpoints] =
      co_await AsyncLookUp(std::string(host), port, Family::Any, stop.Bind(use_nothrow));
  co_return std::pair{std::move(endpoints), lookupError};
}

// One address: a single attempt, exactly as long as the platform lets it last.
Task<Result<Connection>> ConnectOne(const asio::ip::tcp::endpoint& endpoint, Stop& stop) {
  Connection conn(co_await asio::this_coro::executor);
  std::error_code ec;
  conn.open(endpoint.protocol(), ec);
  if (!ec) {
    SetConnectionOptions(conn);
    std::tie(ec) = co_await conn.async_connect(endpoint, stop.Bind(use_nothrow));
    stop.Unbind();
  }
  if (ec) {
    std::error_code ignored;
    conn.close(ignored);
  }
  co_return std::pair{std::move(conn), ec};
}

// The order of the attempts: the two families take turns, one address each, starting with the
// family of the first address; within a family the resolver's order stays. A family whose
// addresses all fail (IPv6 without a route, say) then costs one attempt delay, not one per address.
Endpoints Interleaved(const Endpoints& endpoints) {
  const bool firstIsV6 = endpoints.front().address().is_v6();
  Endpoints first, other;
  for (const auto& endpoint : endpoints) {
    (endpoint.address().is_v6() == firstIsV6 ? first : other).push_back(endpoint);
  }
  Endpoints order;
  order.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

// The attempts of one dial, shared with their completion handlers, which may run after the dial
// has returned (an attempt closed by it completes as aborted).
struct Attempts {
  Attempts(const Executor& executor, std::size_t count) : wake(executor) {
    sockets.reserve(count);  // sockets with connects under way never move
  }

  void Finished(std::size_t index, std::error_code ec) {
    --running;
    if (over) return;
    if (!ec && !winner) winner = index;
    if (ec) {
      lastError = ec;
      if (index + 1 == sockets.size()) latestFailed = true;
    }
    wake.cancel();
  }

  // The next attempt is due when the one started last has failed or has had its delay.
  bool NextIsDue() const {
    return latestFailed || Timer::clock_type::now() >= latestStart + kAttemptDelay;
  }

  void CloseAllBut(std::optional<std::size_t> kept) {
    over = true;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      std::error_code ignored;
      if (i != kept) sockets[i].close(ignored);
    }
  }

  std::vector<Connection> sockets;
  Timer wake;  // the dial sleeps on it; an attempt that ends cancels it
  std::size_t running = 0;
  std::optional<std::size_t> winner;
  Timer::time_point latestStart;
  bool latestFailed = false;  // the attempt started last has failed: the next may start at once
  bool over = false;
  std::error_code lastError = asio::error::host_not_found;
};

void StartAttempt(const std::shared_ptr<Attempts>& attempts,
                  const asio::ip::tcp::endpoint& endpoint) {
  const std::size_t index = attempts->sockets.size();
  auto& socket = attempts->sockets.emplace_back(attempts->wake.get_executor());
  attempts->latestStart = Timer::clock_type::now();
  attempts->latestFailed = false;
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) {
    attempts->lastError = ec;
    attempts->latestFailed = true;
    return;
  }
  ++attempts->running;
  socket.async_connect(endpoint,
                       [attempts, index](std::error_code ec) { attempts->Finished(index, ec); });
}

// Several addresses: attempts start in the interleaved order, each kAttemptDelay after the one
// before it started, or at once when that one has failed; an older attempt that fails moves no
// start. The first connection made wins.
Task<Result<Connection>> Race(const Endpoints& resolved, Stop& stop) {
  const Endpoints endpoints = Interleaved(resolved);
  auto attempts = std::make_shared<Attempts>(co_await asio::this_coro::executor, endpoints.size());
  StartAttempt(attempts, endpoints.front());
  while (!attempts->winner && !stop.Requested()) {
    const bool more = attempts->sockets.size() < endpoints.size();
    if (!more && attempts->running == 0) break;  // every attempt has failed
    if (more && attempts->NextIsDue()) {
      StartAttempt(attempts, endpoints[attempts->sockets.size()]);
      continue;
    }
    attempts->wake.expires_at(more ? attempts->latestStart + kAttemptDelay
                                   : Timer::time_point::max());
    co_await attempts->wake.async_wait(stop.Bind(use_nothrow));
    stop.Unbind();
  }
  attempts->CloseAllBut(attempts->winner);
  if (stop.Requested() && !attempts->winner) {
    co_return std::pair{Connection(attempts->wake.get_executor()),
                        make_error_code(asio::error::operation_aborted)};
  }
  if (!attempts->winner) {
    co_return std::pair{Connection(attempts->wake.get_executor()), attempts->lastError};
  }
  Connection conn = std::move(attempts->sockets[*attempts->winner]);
  SetConnectionOptions(conn);
  co_return std::pair{std::move(conn), std::error_code{}};
}

}  // namespace

Task<Result<Connection>> Dial(std::string_view address, Stop& stop) {
  auto [hostPort, splitError] = SplitHostPort(address);
  auto [port, portError] = ParsePort(hostPort.Port);
  std::error_code ec = splitError ? splitError : portError;
  Endpoints endpoints;
  if (!ec) std::tie(endpoints, ec) = co_await Resolve(hostPort.Host, port, stop);
  if (!ec && stop.Requested()) ec = asio::error::operation_aborted;
  if (ec) co_return std::pair{Connection(co_await asio::this_coro::executor), ec};
  co_return co_await Connect(endpoints, stop);
}

Task<Result<Connection>> Connect(const Endpoints& endpoints, Stop& stop) {
  if (endpoints.empty()) {
    co_return std::pair{Connection(co_await asio::this_coro::executor),
                        make_error_code(asio::error::host_not_found)};
  }
  if (endpoints.size() == 1) co_return co_await ConnectOne(endpoints.front(), stop);
  co_return co_await Race(endpoints, stop);
}

}  // namespace helper

/*
 * Turns a listen address into a listening socket and gives connections their options. CreateListen
 * resolves the text first, then opens, prepares, binds and listens, where the first error skips
 * the remaining steps and is returned beside the listener. Accept takes clients from such a
 * listener and adds the options that they do not inherit from it.
 */
#include "helper/helper.hpp"

#include "helper/connect/hostport.hpp"
#include "helper/connect/lookup.hpp"
#include "helper/platform/log.hpp"
#include "helper/platform/sockets.hpp"

namespace helper {
namespace {

Result<asio::ip::tcp::endpoint> ResolveListenAddress(std::string_view serverAddr) {
  auto [hostPort, ec] = SplitHostPort(serverAddr);
  if (ec) return {{}, ec};
  auto [p, portError] = ParsePort(hostPort.Port);
  if (portError) return {{}, portError};
  if (hostPort.Host.empty()) return {{asio::ip::tcp::v4(), p}, {}};
  auto [endpoints, lookupError] = LookUpNow(std::string(hostPort.Host), p);
  if (lookupError) return {{}, lookupError};
  for (const auto& endpoint : endpoints) {
    if (endpoint.address().is_v4()) return {endpoint, {}};
  }
  // LookUpNow reports an empty list as an error, so there is a first element here.
  return {endpoints.front(), {}};
}

}  // namespace

Result<Listener> CreateListen(asio::io_context& context, std::string_view serverAddr) {
  Result<Listener> result{Listener(context), std::error_code{}};
  // Both names refer into result, so what the steps below store is what the caller gets.
  auto& [listener, ec] = result;
  auto [endpoint, resolveError] = ResolveListenAddress(serverAddr);
  if (resolveError) {
    Log("创建监听出错:" + std::string(serverAddr));
    ec = resolveError;
    return result;
  }
  // Opened by hand: the endpoint constructor would switch address reuse on everywhere, and on
  // Windows that option lets another process take the port over. The platform decides.
  listener.open(endpoint.protocol(), ec);
  if (!ec) ec = PrepareListener(listener);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(ListenBacklog(), ec);
  return result;
}

Task<Result<Connection>> Accept(Listener& listener, asio::io_context& context) {
  auto [conn, ec] = co_await AcceptSocket(listener, context);
  if (!ec) SetAcceptedConnectionOptions(conn);
  co_return std::pair{std::move(conn), ec};
}

void SetConnectionOptions(Connection& conn) {
  std::error_code ignored;
  conn.set_option(asio::ip::tcp::no_delay(true), ignored);
  conn.set_option(asio::socket_base::keep_alive(true), ignored);
  conn.set_option(asio::socket_base::out_of_band_inline(true), ignored);
  SetKeepAliveTimes(conn);
}

}  // namespace helper

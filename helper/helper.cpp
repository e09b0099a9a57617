#include "helper/helper.hpp"

#include <cstdio>
#include <fstream>

#include "helper/hostport.hpp"
#include "helper/log.hpp"
#include "helper/lookup.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
#else
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#endif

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
  return {endpoints.front(), {}};
}

#ifdef _WIN32
void SetKeepAliveTimes(Connection& conn) {
  // Named by the Windows SDK, missing from mingw's headers.
  constexpr int kKeepIdle = 3, kKeepCount = 16, kKeepInterval = 17;
  const SOCKET s = conn.native_handle();
  const DWORD idle = 15, interval = 15, count = 9;
  const auto set = [s](int name, DWORD value) {
    return ::setsockopt(s, IPPROTO_TCP, name, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
  };
  if (set(kKeepIdle, idle) && set(kKeepInterval, interval)) {
    set(kKeepCount, count);
    return;
  }
  // Older systems (and Wine) know only the ioctl, which leaves the probe count to the system.
  tcp_keepalive values{1, idle * 1000, interval * 1000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
}
#else
void SetKeepAliveTimes(Connection& conn) {
  const int s = conn.native_handle();
  const int seconds = 15;
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}
#endif

}  // namespace

Result<Listener> CreateListen(asio::io_context& context, std::string_view serverAddr) {
  Listener listener(context);
  auto [endpoint, resolveError] = ResolveListenAddress(serverAddr);
  if (resolveError) {
    Log("创建监听出错:" + std::string(serverAddr));
    return {std::move(listener), resolveError};
  }
  // Opened by hand: the endpoint constructor would switch address reuse on everywhere, and on
  // Windows that option lets another process take the port over.
  std::error_code ec;
  listener.open(endpoint.protocol(), ec);
#ifndef _WIN32
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(ListenBacklog(), ec);
  return {std::move(listener), ec};
}

Result<Connection> Accept(Listener& listener, asio::io_context& context) {
  std::error_code ec;
  Connection conn = listener.accept(context, ec);
  return {std::move(conn), ec};
}

void SetConnectionOptions(Connection& conn) {
  std::error_code ignored;
  conn.set_option(asio::ip::tcp::no_delay(true), ignored);
  conn.set_option(asio::socket_base::keep_alive(true), ignored);
  SetKeepAliveTimes(conn);
}

int ListenBacklog() {
#ifdef _WIN32
  return SOMAXCONN;
#else
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int backlog = 0;
  if (file >> backlog && backlog > 0) return backlog;
  return 128;
#endif
}

std::string ErrorText(const std::error_code& ec) {
#ifdef _WIN32
  return ec.message() + " (error " + std::to_string(ec.value()) + ")";
#else
  return ec.message();
#endif
}

void PrepareProcess() {
#ifdef _WIN32
  // The C runtime would turn every line feed into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace helper

#include "helper/helper.hpp"

#include <cctype>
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

// The system's own text, in UTF-8 like the rest of the log line (the narrow API would give it in
// the console's code page); empty when the system has none.
std::string SystemWording(int code) {
  wchar_t* wide = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  if (length > 0) {
    const int n = static_cast<int>(length);
    text.resize(static_cast<std::size_t>(
        ::WideCharToMultiByte(CP_UTF8, 0, wide, n, nullptr, 0, nullptr, nullptr)));
    ::WideCharToMultiByte(CP_UTF8, 0, wide, n, text.data(), static_cast<int>(text.size()), nullptr,
                          nullptr);
  }
  ::LocalFree(wide);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// For systems without texts for Winsock errors (Wine has none): the errors that a listener, an
// accept or a name lookup meets; the code that follows the text tells the rest apart.
std::string WinsockWording(int code) {
  static constexpr std::pair<int, const char*> kWordings[] = {
      {WSAEACCES, "permission denied"},
      {WSAEMFILE, "too many open sockets"},
      {WSAEINVAL, "invalid argument"},
      {WSAEADDRINUSE, "address already in use"},
      {WSAEADDRNOTAVAIL, "address not available"},
      {WSAENETDOWN, "network is down"},
      {WSAECONNABORTED, "connection aborted"},
      {WSAECONNRESET, "connection reset by peer"},
      {WSAENOBUFS, "no buffer space available"},
      {WSAHOST_NOT_FOUND, "host not found"},
  };
  for (const auto& [known, text] : kWordings) {
    if (known == code) return text;
  }
  return "Winsock error";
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
  Result<Listener> result{Listener(context), std::error_code{}};
  auto& [listener, ec] = result;
  auto [endpoint, resolveError] = ResolveListenAddress(serverAddr);
  if (resolveError) {
    Log("创建监听出错:" + std::string(serverAddr));
    ec = resolveError;
    return result;
  }
  // Opened by hand: the endpoint constructor would switch address reuse on everywhere, and on
  // Windows that option lets another process take the port over.
  listener.open(endpoint.protocol(), ec);
#ifndef _WIN32
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(ListenBacklog(), ec);
  return result;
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
  if (ec.category() != asio::system_category()) return ec.message();
  std::string text = SystemWording(ec.value());
  if (text.empty()) text = WinsockWording(ec.value());
  return text + " (error " + std::to_string(ec.value()) + ")";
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

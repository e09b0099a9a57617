// The platform layer on Windows.
#include "helper/platform/platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>

#include <cctype>
#include <cstdio>
#include <thread>
#include <utility>

#include "helper/helper.hpp"

namespace helper {
namespace {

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

}  // namespace

std::error_code PrepareListener(Listener& listener) {
  // Inherited by every accepted connection, so that an urgent byte that arrives before the accept
  // is in line too (the accepted connection sets it again with its other options).
  std::error_code ignored;
  listener.set_option(asio::socket_base::out_of_band_inline(true), ignored);
  return {};
}

void SetAcceptedConnectionOptions(Connection& conn) {
  SetConnectionOptions(conn);
}

int ListenBacklog() {
  return SOMAXCONN;
}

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

std::string ErrorText(const std::error_code& ec) {
  if (ec.category() != asio::system_category()) return ec.message();
  std::string text = SystemWording(ec.value());
  if (text.empty()) text = WinsockWording(ec.value());
  return text + " (error " + std::to_string(ec.value()) + ")";
}

void PrepareProcess() {
  // No signal comes for writes to a peer that has gone, and sockets count against no open-file
  // limit. Only the C runtime would turn every line feed into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

unsigned UsableCores() {
  return std::thread::hardware_concurrency();
}

}  // namespace helper

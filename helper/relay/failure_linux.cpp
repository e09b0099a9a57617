// Failures on Linux: the kernel's TCP state, and the wait for an error on the socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "helper/relay/failure.hpp"

namespace helper {
namespace {

// The error the failure left on the socket (a reset after the peer's end of stream leaves a
// broken pipe), or a reset when a read already took it.
std::error_code PendingError(Connection& conn) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(conn.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error == 0) return make_error_code(asio::error::connection_reset);
  return {error, std::system_category()};
}

// Urgent data wakes a wait for an error too, and stays signalled until the byte is taken. None
// should be left after the peer's end of stream, which the copy reached past every mark, but a
// segment past the end can still bring one: its byte never enters the stream, so no read in line
// takes it, and a read out of band is refused while the socket reads urgent data in line. After
// the end nothing more of the stream is read, so the socket stops reading it in line, and the
// byte is taken out of band: else it would wake the wait again and again.
void TakeUrgentByte(Connection& conn) {
  char byte = 0;
  if (::recv(conn.native_handle(), &byte, 1, MSG_OOB | MSG_DONTWAIT) >= 0 || errno != EINVAL) {
    return;
  }
  const int off = 0;
  ::setsockopt(conn.native_handle(), SOL_SOCKET, SO_OOBINLINE, &off, sizeof off);
  ::recv(conn.native_handle(), &byte, 1, MSG_OOB | MSG_DONTWAIT);
}

}  // namespace

bool Failed(Connection& conn) {
  if (!conn.is_open()) return false;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(conn.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

Task<std::error_code> AwaitFailure(Connection& conn) {
  for (;;) {
    // On epoll: readiness for urgent data, and completes on an error or a hang-up.
    auto [ec] = co_await conn.async_wait(Connection::wait_error, use_nothrow);
    if (ec) co_return ec;
    if (!conn.is_open()) co_return make_error_code(asio::error::operation_aborted);
    if (Failed(conn)) co_return PendingError(conn);
    TakeUrgentByte(conn);
  }
}

}  // namespace helper

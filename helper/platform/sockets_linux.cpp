// Sockets on Linux: non-blocking from their creation, and connects without Asio's poll.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "helper/platform/sockets.hpp"

namespace helper {
namespace {

// In Asio's category, as the errors of its own operations are, so that they compare equal.
std::error_code LastError() {
  return {errno, asio::error::get_system_category()};
}

// Asio keeps what it knows of a socket in the socket's implementation: among it, whether the
// socket is non-blocking (without that, its first operation on the socket makes it so, with an
// ioctl), and whether the descriptor may be a duplicate of another (a socket taken over by
// assign() is assumed so, and Asio then removes it from epoll by a call of its own before closing
// it). A socket that the program created itself, non-blocking, is recorded here as Asio records
// one that it opened and then switched with non_blocking(true). That state is protected; a
// pointer to it, formed in a derived class, reaches it on any socket.
class AsioSocketState : public Connection {
 public:
  static void RecordOwnNonBlocking(Connection& conn) {
    namespace ops = asio::detail::socket_ops;
    auto& state = (conn.*&AsioSocketState::impl_).get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::user_set_non_blocking |
                                         ops::internal_non_blocking);
  }
};

// Hands a descriptor that this program created, non-blocking, to conn (and its context's epoll).
std::error_code Adopt(Connection& conn, const asio::ip::tcp& protocol, int fd) {
  std::error_code ec;
  conn.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  AsioSocketState::RecordOwnNonBlocking(conn);
  return ec;
}

}  // namespace

std::error_code OpenSocket(Connection& conn, const asio::ip::tcp& protocol) {
  const int fd =
      ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return LastError();
  return Adopt(conn, protocol, fd);
}

Task<Result<Connection>> AcceptSocket(Listener& listener, asio::io_context& context) {
  Connection conn(context);
  for (;;) {
    // The wait comes first. Asio registers the listener with epoll again for it, which reports at
    // once a client already queued; an accept tried first would find none, and fail, whenever the
    // clients come one at a time.
    auto [ec] = co_await listener.async_wait(Listener::wait_read, use_nothrow);
    if (ec) co_return std::pair{std::move(conn), ec};
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The peer's address family is the listener's, and the connection's.
      const auto protocol = peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
      ec = Adopt(conn, protocol, fd);
      co_return std::pair{std::move(conn), ec};
    }
    // Taken by someone else, or a client that left while it was queued: the next one is waited
    // for, as Asio's accept does.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO ||
        errno == EINTR) {
      continue;
    }
    co_return std::pair{std::move(conn), LastError()};
  }
}

Task<std::error_code> ConnectSocket(Connection& conn, asio::ip::tcp::endpoint endpoint,
                                    asio::cancellation_slot slot) {
  if (::connect(conn.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) ==
      0) {
    co_return std::error_code{};
  }
  if (errno != EINPROGRESS && errno != EINTR) co_return LastError();
  // Writable once the handshake has ended, either way; the socket's error says which.
  auto [ec] = co_await conn.async_wait(Connection::wait_write,
                                       asio::bind_cancellation_slot(slot, use_nothrow));
  if (ec) co_return ec;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    co_return LastError();
  }
  co_return std::error_code(error, asio::error::get_system_category());
}

Result<std::size_t> PeekNow(Connection& conn) {
  char byte = 0;
  const ssize_t n = ::recv(conn.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return {static_cast<std::size_t>(n), {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
  return {0, LastError()};
}

}  // namespace helper

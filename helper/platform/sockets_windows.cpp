// Sockets on Windows: as Asio makes, accepts and connects them.
#include "helper/platform/sockets.hpp"

namespace helper {

std::error_code OpenSocket(Connection& conn, const asio::ip::tcp& protocol) {
  std::error_code ec;
  conn.open(protocol, ec);
  return ec;
}

Task<Result<Connection>> AcceptSocket(Listener& listener, asio::io_context& context) {
  // Asio hands over the error first and the socket second; Result holds them the other way round.
  auto [ec, conn] = co_await listener.async_accept(context, use_nothrow);
  co_return std::pair{std::move(conn), ec};
}

Task<std::error_code> ConnectSocket(Connection& conn, asio::ip::tcp::endpoint endpoint,
                                    asio::cancellation_slot slot) {
  // The slot travels with the completion token, which is how a cancellation reaches this one
  // operation.
  auto [ec] =
      co_await conn.async_connect(endpoint, asio::bind_cancellation_slot(slot, use_nothrow));
  co_return ec;
}

Result<std::size_t> PeekNow(Connection& conn) {
  std::error_code ec;
  // ec stays clear when the mode is already set. In blocking mode the receive below would wait for
  // a byte.
  if (!conn.non_blocking()) conn.non_blocking(true, ec);
  if (ec) return {0, ec};
  char byte = 0;
  const std::size_t n = conn.receive(asio::buffer(&byte, 1), Connection::message_peek, ec);
  // Asio reports the end of the stream as an error; here it becomes 0 bytes without one, while
  // would_block passes through.
  if (ec == asio::error::eof) return {0, {}};
  return {n, ec};
}

}  // namespace helper

// Failures on Windows: a look at what arrived, every keep-alive interval.
#include <chrono>

#include "helper/relay/failure.hpp"

namespace helper {
namespace {

constexpr std::chrono::seconds kLookEvery{15};

// The failure a look without waiting finds; none while the connection is sound, or only ended by
// its peer. A send of nothing fails on a connection that has failed (Wine reports a reset to one
// read only, and some as an end of stream); a peek fails where the system repeats the reset.
std::error_code LookForFailure(Connection& conn) {
  std::error_code ec;
  if (!conn.non_blocking()) conn.non_blocking(true, ec);
  if (ec) return ec;
  char byte = 0;
  if (::send(conn.native_handle(), &byte, 0, 0) == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return {error, asio::system_category()};
  }
  conn.receive(asio::buffer(&byte, 1), Connection::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::eof) return {};
  return ec;
}

}  // namespace

bool Failed(Connection& conn) {
  return conn.is_open() && LookForFailure(conn);
}

Task<std::error_code> AwaitFailure(Connection& conn) {
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      timer(conn.get_executor());
  for (;;) {
    timer.expires_after(kLookEvery);
    co_await timer.async_wait(use_nothrow);
    if (!conn.is_open()) co_return make_error_code(asio::error::operation_aborted);
    if (auto ec = LookForFailure(conn)) co_return ec;
  }
}

}  // namespace helper

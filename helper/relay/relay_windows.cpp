// The relay's chunks on Windows: through a buffer, since nothing moves bytes between two sockets
// without one.
#include "helper/relay/relay_chunk.hpp"
#include "helper/relay/watch_failure.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace helper::detail {

// Winsock has no wait that a failure of `from` ends while its bytes wait unread, so a write that
// must wait for room looks at `from` once a second meanwhile, as the watch does; whichever ends
// first cancels the other.
Task<std::error_code> WriteRest(Connection& to, std::span<const std::uint8_t> bytes,
                                Connection& from, WhenFromFails whenFromFails) {
  if (whenFromFails == WhenFromFails::WaitOn) co_return co_await WriteAll(to, bytes);
  WatchTimer pause(from.get_executor());
  const bool ended = false;
  auto [order, writeError, written, lookError, failed] =
      co_await asio::experimental::make_parallel_group(
          asio::async_write(to, asio::buffer(bytes.data(), bytes.size()),
                            asio::experimental::deferred),
          asio::co_spawn(from.get_executor(), AwaitFailureLeavingBytes(from, pause, ended),
                         asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
  if (order[0] == 0) co_return writeError;
  // What the failure was is for the relay's end to tell (Failed): the copy only ends.
  if (lookError || !failed) co_return make_error_code(asio::error::operation_aborted);
  co_return make_error_code(asio::error::connection_reset);
}

// Windows tells by SIOCATMARK only whether urgent data waits, not whether the next byte is the
// urgent one (Wine alike), so the mark cannot be found: urgent bytes, read in line, go on at their
// place as ordinary bytes. Nothing is lost, and nothing waits at the mark.
bool AtUrgentMark(Connection&) {
  return false;
}

std::pair<std::error_code, bool> UrgentByteNext(Connection&) {
  return {std::error_code{}, false};
}

}  // namespace helper::detail

namespace helper {

bool ResetBeforeTheEnd(const std::error_code&) {
  return false;
}

}  // namespace helper

namespace helper {

Task<std::error_code> Copy(Connection& from, Connection& to, WhenFromFails whenFromFails) {
  if (auto ec = detail::MakeNonBlocking(from, to)) co_return ec;
  for (;;) {
    auto [ec] = co_await from.async_wait(Connection::wait_read, use_nothrow);
    if (ec) co_return ec;
    if (!detail::BothOpen(from, to)) co_return make_error_code(asio::error::bad_descriptor);
    auto [ended, chunkError] = co_await detail::CopyChunkThroughBuffer(from, to, whenFromFails);
    if (ended) co_return chunkError;
  }
}

}  // namespace helper

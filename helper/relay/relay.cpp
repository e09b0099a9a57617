#include "helper/relay/relay.hpp"

#include <algorithm>
#include <memory>

#include "helper/relay/relay_chunk.hpp"
#include "helper/runtime/workers.hpp"

namespace helper {
namespace detail {
namespace {

// Large reads matter where every operation is expensive (Wine in particular).
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kPoolSize = 16;

using Buffer = std::unique_ptr<std::uint8_t[]>;
using BufferPool = ThreadPool<Buffer, kPoolSize>;

// Reads after a full buffer that are made before the direction lets the thread's other
// connections run. Where every wait is expensive (Wine in particular) this saves a wait per read.
constexpr int kReadsPerTurn = 4;

// What has arrived and can be read without waiting; would_block when nothing has.
std::pair<std::error_code, std::size_t> ReadArrived(Connection& from, asio::mutable_buffer into) {
  std::error_code ec;
  // A read made without waiting must not block the thread; Asio remembers the switch.
  if (!from.non_blocking()) from.non_blocking(true, ec);
  if (ec) return {ec, 0};
  const std::size_t n = from.read_some(into, ec);
  return {ec, n};
}

// Writes at once what `to` takes, and only the rest by waiting for room. A reset that the write
// meets is then taken in this direction's own turn, as splice takes it: a write whose outcome
// arrives later would let the other direction, woken by the same reset, read what looks like a
// plain end of stream first, before this direction could say why (see ResetBeforeTheEnd).
Task<std::error_code> WriteAllNow(Connection& to, std::span<const std::uint8_t> bytes,
                                  Connection& from, WhenFromFails whenFromFails) {
  std::error_code ec;
  if (!to.non_blocking()) to.non_blocking(true, ec);
  const std::size_t n = ec ? 0 : to.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != asio::error::would_block) co_return ec;
  if (n == bytes.size()) co_return std::error_code{};
  co_return co_await WriteRest(to, bytes.subspan(n), from, whenFromFails);
}

// A direction ended by what a read or a look met: the end of the stream, or a failure.
ChunkResult Ended(std::error_code readError) {
  if (readError == asio::error::eof) return {true, std::error_code{}};
  return {true, readError};
}

}  // namespace

Task<ChunkResult> CopyChunkThroughBuffer(Connection& from, Connection& to,
                                         WhenFromFails whenFromFails) {
  auto buffer = BufferPool::TakeOr([] { return Buffer(new std::uint8_t[kBufferSize]); });
  const auto space = asio::buffer(buffer.get(), kBufferSize);
  for (int read = 0; read < kReadsPerTurn;) {
    // Never a read that waits: the urgent mark can arrive during the wait, ahead of its byte (the
    // system wakes the reader for the mark first), and a read that waited would take the urgent
    // byte as an ordinary one. Nothing here yet sends the copy back to its wait, which the byte's
    // arrival ends. The look comes before the read for the same byte (see UrgentByteNext).
    const auto [lookError, urgentNext] = UrgentByteNext(from);
    if (lookError == asio::error::would_block) break;
    if (lookError) co_return Ended(lookError);
    if (urgentNext) {
      auto [moved, result] = co_await ForwardUrgentByte(from, to);
      if (result.first) co_return result;
      if (!moved) break;
      continue;
    }
    auto [readError, n] = ReadArrived(from, space);
    ++read;
    if (readError == asio::error::would_block) break;
    if (readError) co_return Ended(readError);
    if (!to.is_open()) co_return std::pair{true, make_error_code(asio::error::bad_descriptor)};
    ThisThreadPollPolicy().Moved(n);
    if (auto ec = co_await WriteAllNow(to, std::span<const std::uint8_t>(buffer.get(), n), from,
                                       whenFromFails)) {
      co_return std::pair{true, ec};
    }
    if (!from.is_open()) break;
    // A short read means that `from` had no more, or that the read stopped at an urgent mark.
    if (n < kBufferSize && !AtUrgentMark(from)) break;
  }
  BufferPool::Give(std::move(buffer));
  co_return std::pair{false, std::error_code{}};
}

Task<UrgentStep> ForwardUrgentByte(Connection& from, Connection& to) {
  std::uint8_t urgent = 0;
  // One byte: in line, the urgent byte is the next one, and the read must end right behind it.
  auto [readError, n] = ReadArrived(from, asio::buffer(&urgent, 1));
  if (readError == asio::error::would_block) co_return UrgentStep{};
  if (readError) co_return UrgentStep{false, Ended(readError)};
  if (!to.is_open()) {
    co_return UrgentStep{false, {true, make_error_code(asio::error::bad_descriptor)}};
  }
  auto [sendError, sent] = co_await to.async_send(
      asio::buffer(&urgent, 1), asio::socket_base::message_out_of_band, use_nothrow);
  if (sendError) co_return UrgentStep{false, {true, sendError}};
  ThisThreadPollPolicy().Moved(1);
  co_return UrgentStep{true, {false, std::error_code{}}};
}

std::error_code MakeNonBlocking(Connection& from, Connection& to) {
  std::error_code ec;
  // Asio records the state, so sockets it has already switched cost no system call here.
  if (!from.native_non_blocking()) from.native_non_blocking(true, ec);
  if (!ec && !to.native_non_blocking()) to.native_non_blocking(true, ec);
  return ec;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// The bounds of a discard: its timer cancels the wait on the connection once the peer has been
// quiet for long enough or the discard has lasted its longest. Shared with the timer's handler,
// which may run after the discard has returned.
struct DiscardBounds {
  DiscardBounds(Connection& c, std::chrono::milliseconds q, std::chrono::milliseconds longest)
      : from(c), timer(c.get_executor()), quiet(q), end(Clock::now() + longest) {}
  Clock::time_point Due() const { return std::min(lastBytes + quiet, end); }

  Connection& from;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer;
  const Clock::duration quiet;
  const Clock::time_point end;
  Clock::time_point lastBytes = Clock::now();
  bool over = false;     // the discard has returned
  bool reached = false;  // a bound was reached and the wait cancelled
};

// Bytes that arrive move the quiet bound without touching the timer: when it fires early, it is
// set again for the bound as it then stands.
void Arm(const std::shared_ptr<DiscardBounds>& bounds) {
  bounds->timer.expires_at(bounds->Due());
  bounds->timer.async_wait([bounds](std::error_code ec) {
    if (ec || bounds->over) return;
    if (Clock::now() < bounds->Due()) return Arm(bounds);
    bounds->reached = true;
    std::error_code ignored;
    bounds->from.cancel(ignored);
  });
}

// Drops what has arrived, a few reads at most so that a peer that sends without pause does not
// hold the thread. Returns the last read's error (would_block when all was taken) and whether
// anything was dropped.
std::pair<std::error_code, bool> DropArrived(Connection& from) {
  auto buffer = detail::BufferPool::TakeOr(
      [] { return detail::Buffer(new std::uint8_t[detail::kBufferSize]); });
  std::error_code readError;
  std::size_t dropped = 0;
  for (int read = 0; read < detail::kReadsPerTurn && !readError; ++read) {
    const auto [error, n] =
        detail::ReadArrived(from, asio::buffer(buffer.get(), detail::kBufferSize));
    readError = error;
    dropped += n;
  }
  detail::BufferPool::Give(std::move(buffer));
  return {readError, dropped > 0};
}

// The discard's loop: waits for bytes and drops them, until the end, a failure or a bound.
Task<std::error_code> DropUntilTheEnd(Connection& from, DiscardBounds& bounds) {
  for (;;) {
    auto [ec] = co_await from.async_wait(Connection::wait_read, use_nothrow);
    if (bounds.reached) co_return make_error_code(asio::error::timed_out);
    if (ec) co_return ec;
    const auto [readError, dropped] = DropArrived(from);
    if (readError == asio::error::eof) co_return std::error_code{};
    if (readError && readError != asio::error::would_block) co_return readError;
    if (dropped) bounds.lastBytes = Clock::now();
  }
}

}  // namespace

Task<std::error_code> Discard(Connection& from, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds longest) {
  // Often the peer has ended its stream already (a client that closed as soon as it had its
  // answer): then the end is read at once, with no timer set and no wait.
  const auto [readError, dropped] = DropArrived(from);
  if (readError == asio::error::eof) co_return std::error_code{};
  if (readError && readError != asio::error::would_block) co_return readError;
  // From the thread's recycled memory, as Asio's own operations are.
  const auto bounds = std::allocate_shared<DiscardBounds>(
      asio::recycling_allocator<DiscardBounds>(), from, quiet, longest);
  Arm(bounds);
  const auto ec = co_await DropUntilTheEnd(from, *bounds);
  bounds->over = true;
  bounds->timer.cancel();
  co_return ec;
}

}  // namespace helper

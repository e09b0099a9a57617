// The relay's chunks on Linux: by splice, socket to pipe to socket, so the bytes never enter
// user memory.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "helper/relay/failure.hpp"
#include "helper/relay/relay_chunk.hpp"
#include "helper/runtime/asio_reactor_linux.hpp"
#include "helper/runtime/workers.hpp"

// After a standard header, for the reason helper/runtime/io.hpp gives.
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace helper::detail {
namespace {

// Larger than the default 64 KiB: each splice then moves more per system call, and a read of
// fewer bytes than the pipe has buffers (one a page) tells that it emptied the socket, which
// covers the short messages of interactive traffic (FirstSplice). Pages are taken only while
// bytes are in the pipe, so a pooled empty pipe costs no memory.
constexpr int kPipeSize = 512 * 1024;
// At most this much a write. A splice into a socket makes several sends, and when a later one
// fails it reports what the earlier ones moved and drops the error: a reset that lands during the
// call then reaches the next write only as a broken pipe, which reads as the destination's answer
// to bytes sent after its end of stream (ResetBeforeTheEnd). Longer writes meet that more often.
constexpr std::size_t kDrainStep = 256 * 1024;
// Few, because each pooled pipe holds two descriptors that relayed connections could use.
constexpr std::size_t kPipePoolSize = 4;
// Chunks moved before the direction lets the thread's other connections run.
constexpr int kChunksPerTurn = 4;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

class Pipe {
 public:
  Pipe() = default;
  Pipe(int readEnd, int writeEnd, std::uint32_t capacity)
      : read_(readEnd), write_(writeEnd), capacity_(capacity) {}
  Pipe(Pipe&& other) noexcept
      : read_(std::exchange(other.read_, -1)),
        write_(std::exchange(other.write_, -1)),
        capacity_(other.capacity_) {}
  Pipe& operator=(Pipe&& other) noexcept {
    std::swap(read_, other.read_);
    std::swap(write_, other.write_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  explicit operator bool() const { return read_ >= 0; }
  int ReadEnd() const { return read_; }
  int WriteEnd() const { return write_; }
  std::size_t Capacity() const { return capacity_; }
  // The buffers it holds at once, each filled from one piece of what it takes.
  std::size_t Buffers() const { return capacity_ / PageSize(); }

 private:
  // Small, since each idle direction keeps an empty one in its frame (FirstSplice).
  int read_ = -1;
  int write_ = -1;
  std::uint32_t capacity_ = 0;
};

// Lent only while bytes are in flight and returned empty, so idle connections hold none.
// Only a drained pipe may come back; one that still holds bytes is dropped by its owner.
using PipePool = ThreadPool<Pipe, kPipePoolSize>;

// An invalid pipe when no descriptors are left.
Pipe MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Pipe{};
  // Refused beyond the system's pipe-size limits; the default size still works.
  const int size = ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
  const int capacity = size > 0 ? size : ::fcntl(ends[1], F_GETPIPE_SZ);
  return Pipe(ends[0], ends[1], capacity > 0 ? static_cast<std::uint32_t>(capacity) : 4096);
}

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// From `from` into the pipe, as much as the pipe takes: what it moved, or minus the error.
ssize_t SpliceIn(Connection& from, Pipe& pipe) {
  ssize_t n;
  do {
    n = ::splice(from.native_handle(), nullptr, pipe.WriteEnd(), nullptr, pipe.Capacity(),
                 kSpliceFlags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

// False where the socket cannot tell.
bool NothingQueued(Connection& c) {
  int queued = 0;
  return ::ioctl(c.native_handle(), FIONREAD, &queued) == 0 && queued == 0;
}

std::error_code LastError() {
  return {errno, std::system_category()};
}

Task<std::error_code> AwaitRoomAlone(Connection& to) {
  auto [ec] = co_await to.async_wait(Connection::wait_write, use_nothrow);
  co_return ec;
}

// Waits until `to` has room. Ending on a failure of `from`, it watches `from` for an error
// meanwhile, and whichever wait completes first cancels the other. Urgent data on `from` completes
// that wait too, and stays signalled until the copy reads it: then the wait is for room alone.
Task<std::error_code> AwaitRoom(Connection& to, Connection& from, WhenFromFails whenFromFails) {
  if (whenFromFails == WhenFromFails::WaitOn) co_return co_await AwaitRoomAlone(to);
  auto [order, roomError, fromError] =
      co_await asio::experimental::make_parallel_group(
          to.async_wait(Connection::wait_write, asio::experimental::deferred),
          from.async_wait(Connection::wait_error, asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
  if (order[0] == 0) co_return roomError;
  if (fromError) co_return fromError;
  if (!from.is_open()) co_return make_error_code(asio::error::bad_descriptor);
  // What the failure was is for the relay's end to tell (Failed): the copy only ends.
  if (Failed(from)) co_return make_error_code(asio::error::connection_reset);
  co_return co_await AwaitRoomAlone(to);
}

// Empties the pipe into `to`, waiting whenever its send buffer is full.
Task<std::error_code> Drain(Pipe& pipe, std::size_t pending, Connection& to, Connection& from,
                            WhenFromFails whenFromFails) {
  while (pending > 0) {
    if (!to.is_open()) co_return make_error_code(asio::error::bad_descriptor);
    const ssize_t n = ::splice(pipe.ReadEnd(), nullptr, to.native_handle(), nullptr,
                               std::min(pending, kDrainStep), kSpliceFlags);
    if (n > 0) {
      pending -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (auto ec = co_await AwaitRoom(to, from, whenFromFails)) co_return ec;
    } else if (n < 0 && errno != EINTR) {
      co_return LastError();
    }
  }
  co_return std::error_code{};
}

// The first splice of a chunk, which Asio's reactor makes as soon as `from` has something, with
// no wait of its own before it. It keeps the pipe only once bytes are in it, so that an idle
// connection holds none.
struct FirstSplice {
  explicit FirstSplice(Connection& c) : from(c) {}
  asio_reactor::Outcome operator()(asio_reactor::Events seen);

  Connection& from;
  Pipe pipe;
  int moved = -EAGAIN;  // as SpliceIn gives it; no more than the pipe holds
};

asio_reactor::Outcome FirstSplice::operator()(asio_reactor::Events seen) {
  using asio_reactor::Outcome;
  if (!pipe) pipe = PipePool::TakeOr(MakePipe);
  // Out of descriptors: the caller moves the chunk through memory instead.
  if (!pipe) return Outcome::kDone;
  moved = static_cast<int>(SpliceIn(from, pipe));
  if (moved > 0) {
    const auto n = static_cast<std::size_t>(moved);
    if (n == pipe.Capacity() || !asio_reactor::EmptiedByAShortRead(seen)) return Outcome::kDone;
    // A pipe fills a buffer of its own from each piece it takes, and has one for each page of its
    // size: fewer bytes than that means the socket had no more. More may mean that the buffers
    // ran out first, and then the socket tells.
    return n < pipe.Buffers() || NothingQueued(from) ? Outcome::kEmptied : Outcome::kDone;
  }
  // The end of the stream, a failure, or, at the urgent byte that splice never moves, either of
  // those or nothing: the caller tells which.
  if (moved != -EAGAIN) return Outcome::kDone;
  if (asio_reactor::UrgentMayBeNext(seen) && AtUrgentMark(from)) return Outcome::kDone;
  PipePool::Give(std::move(pipe));
  return Outcome::kWouldBlock;
}

// Moves what has arrived, a pipe's worth at a time, for at most a few chunks, starting from what
// the first splice gave (`n`, as SpliceIn gives it). A chunk shorter than the pipe means
// `from` had no more, or that splice stopped at an urgent byte, which it never moves; a splice
// that moves nothing then finds the mark. Returns (ended, error).
Task<ChunkResult> CopyThroughPipe(Pipe& pipe, ssize_t n, Connection& from, Connection& to,
                                  WhenFromFails whenFromFails) {
  for (int chunk = 0;;) {
    if (n < 0 && n != -EAGAIN) {
      co_return std::pair{true, std::error_code{static_cast<int>(-n), std::system_category()}};
    }
    if (n > 0) {
      ++chunk;
      ThisThreadPollPolicy().Moved(static_cast<std::size_t>(n));
      if (auto ec = co_await Drain(pipe, static_cast<std::size_t>(n), to, from, whenFromFails)) {
        co_return std::pair{true, ec};
      }
      // `from` had no more, splice stopped at an urgent mark, or the turn is over. The next read
      // is tried at once where `from` may still hold something (see FirstSplice), and else at
      // its next event.
      if (static_cast<std::size_t>(n) != pipe.Capacity() || chunk == kChunksPerTurn) break;
    } else if (!AtUrgentMark(from)) {
      // Nothing moved: nothing there, or the end of the stream.
      if (n == 0) co_return std::pair{true, std::error_code{}};
      break;
    } else {
      // Not counted as a chunk: what follows the mark may already be here.
      auto [moved, result] = co_await ForwardUrgentByte(from, to);
      if (result.first) co_return result;
      if (!moved) break;
    }
    if (!BothOpen(from, to)) {
      co_return std::pair{true, make_error_code(asio::error::bad_descriptor)};
    }
    n = SpliceIn(from, pipe);
  }
  co_return std::pair{false, std::error_code{}};
}

// What the first read of a chunk moved, on to the rest of the chunk.
Task<ChunkResult> CopyArrived(FirstSplice& first, Connection& from, Connection& to,
                              WhenFromFails whenFromFails) {
  // The other direction may have closed a connection meanwhile; what the pipe holds then belongs
  // to no stream, and closes with it.
  if (!BothOpen(from, to)) co_return std::pair{true, make_error_code(asio::error::bad_descriptor)};
  if (!first.pipe) co_return co_await CopyChunkThroughBuffer(from, to, whenFromFails);
  auto result = co_await CopyThroughPipe(first.pipe, first.moved, from, to, whenFromFails);
  // After a failure the pipe may still hold bytes that belong to no stream: it is closed here,
  // never lent again.
  if (!result.second) PipePool::Give(std::move(first.pipe));
  co_return result;
}

}  // namespace

Task<std::error_code> WriteRest(Connection& to, std::span<const std::uint8_t> bytes,
                                Connection& from, WhenFromFails whenFromFails) {
  while (!bytes.empty()) {
    if (auto ec = co_await AwaitRoom(to, from, whenFromFails)) co_return ec;
    if (!to.is_open()) co_return make_error_code(asio::error::bad_descriptor);
    std::error_code ec;
    const std::size_t n = to.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::would_block) co_return ec;
    bytes = bytes.subspan(n);
  }
  co_return std::error_code{};
}

bool AtUrgentMark(Connection& from) {
  std::error_code ec;
  const bool atMark = from.at_mark(ec);
  return atMark && !ec;
}

std::pair<std::error_code, bool> UrgentByteNext(Connection& from) {
  std::error_code ec;
  // A look that must not block the thread; Asio remembers the switch.
  if (!from.non_blocking()) from.non_blocking(true, ec);
  std::uint8_t next = 0;
  if (!ec) from.receive(asio::buffer(&next, 1), asio::socket_base::message_peek, ec);
  if (ec) return {ec, false};
  return {std::error_code{}, AtUrgentMark(from)};
}

}  // namespace helper::detail

namespace helper {

Task<std::error_code> Copy(Connection& from, Connection& to, WhenFromFails whenFromFails) {
  if (auto ec = detail::MakeNonBlocking(from, to)) co_return ec;
  for (;;) {
    // The wait for the chunk's first bytes is made in this frame, so that an idle direction holds
    // no frame of the chunk's.
    detail::FirstSplice first{from};
    if (auto [ec] = co_await asio_reactor::ReadWhenReady(first); ec) co_return ec;
    auto [ended, chunkError] = co_await detail::CopyArrived(first, from, to, whenFromFails);
    if (ended) co_return chunkError;
  }
}

bool ResetBeforeTheEnd(const std::error_code& copyError) {
  return copyError && copyError != std::errc::broken_pipe;
}

}  // namespace helper

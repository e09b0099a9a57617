// The relay's parts below Copy, which each platform has in its own file (relay_linux.cpp, by
// splice, its reads made by Asio's reactor; relay_windows.cpp, through a buffer): the way through a
// buffer that every platform has (relay.cpp), and the per-thread pools that lend buffers and pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "helper/relay/relay.hpp"
#include "helper/runtime/io.hpp"

namespace helper::detail {

// Whether the direction has ended (its stream ended, or it failed with the error), and the error.
using ChunkResult = std::pair<bool, std::error_code>;

// Both connections non-blocking, as splice and the copy's reads need them, whatever the earlier
// stages left them in.
std::error_code MakeNonBlocking(Connection& from, Connection& to);

// Moves what has arrived, a buffer at a time, holding a pooled buffer only while bytes are in
// flight.
Task<ChunkResult> CopyChunkThroughBuffer(Connection& from, Connection& to,
                                         WhenFromFails whenFromFails);

// Writes all of `bytes` to `to`, which has just had no room, waiting for room as needed, while
// `from` is watched as `whenFromFails` says. Linux: an error wait on `from`. Windows: a look at
// `from` once a second.
Task<std::error_code> WriteRest(Connection& to, std::span<const std::uint8_t> bytes,
                                Connection& from, WhenFromFails whenFromFails);

// Urgent data. The copy reads urgent bytes in line (SO_OOBINLINE), in their place in the stream:
// out of line, a lone urgent byte would make no readiness wait complete, and an ordinary read that
// starts at the mark would step over it and lose it. No read goes past the mark, so the bytes
// before it are out before the urgent byte is sent on, and those behind it follow.
//
// Whether the next byte `from` gives is an urgent one: on Linux, whether it is at its urgent mark.
// Never on Windows, whose urgent bytes are relayed in line as ordinary bytes (see the README).
bool AtUrgentMark(Connection& from);

// Whether the urgent byte is next, told only once something has arrived: a look at the mark made
// while nothing has can be outrun by an urgent byte that arrives before the read behind it, and a
// read that starts at the mark takes the urgent byte in line as an ordinary one. Bytes already
// there stop that read before any mark that arrives later. The error is would_block while nothing
// has arrived, eof at the end of the stream, or the failure of `from`. On Linux this costs a call
// per read of the buffer path, taken only when no pipe can be had; on Windows, where the mark
// cannot be found, it costs nothing and the read tells what has arrived.
std::pair<std::error_code, bool> UrgentByteNext(Connection& from);

// At the urgent mark: reads the urgent byte and sends it on as urgent data. `moved` is false when
// the mark has arrived and its byte has not; the byte's arrival then wakes the copy.
struct UrgentStep {
  bool moved = false;
  ChunkResult result{false, std::error_code{}};
};
Task<UrgentStep> ForwardUrgentByte(Connection& from, Connection& to);

// Both ends open is checked after every wait: the other direction may have closed a connection
// (and its descriptor number may already belong to someone else) while this one was suspended.
inline bool BothOpen(const Connection& from, const Connection& to) {
  return from.is_open() && to.is_open();
}

// Things lent to a direction only while its bytes are in flight: each thread keeps up to
// `Capacity` idle ones for reuse.
template <typename T, std::size_t Capacity>
class ThreadPool {
 public:
  // A kept one, else what make() gives.
  template <typename Make>
  static T TakeOr(Make make) {
    auto& free = Free();
    if (free.empty()) return make();
    T item = std::move(free.back());
    free.pop_back();
    return item;
  }

  static void Give(T item) {
    auto& free = Free();
    if (free.size() < Capacity) free.push_back(std::move(item));
  }

 private:
  static std::vector<T>& Free() {
    thread_local std::vector<T> free;
    return free;
  }
};

}  // namespace helper::detail

// The relay's parts below Copy: how each platform moves what has arrived on one connection to the
// other (CopyChunk, in relay_linux.cpp and relay_windows.cpp), the way through a buffer that every
// platform has (relay.cpp), and the per-thread pools that lend buffers and pipes.
#pragma once

#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

#include "helper/io.hpp"

namespace helper::detail {

// Whether the direction has ended (its stream ended, or it failed with the error), and the error.
using ChunkResult = std::pair<bool, std::error_code>;

// Moves what has arrived on `from` to `to`, then returns so that the caller waits for more.
// Linux: by splice through a pooled pipe, through a buffer when no pipe can be had. Windows:
// through a buffer.
Task<ChunkResult> CopyChunk(Connection& from, Connection& to);

// Moves what has arrived, a buffer at a time, holding a pooled buffer only while bytes are in
// flight.
Task<ChunkResult> CopyChunkThroughBuffer(Connection& from, Connection& to);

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

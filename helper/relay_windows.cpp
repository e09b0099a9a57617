// The relay's chunks on Windows: through a buffer, since nothing moves bytes between two sockets
// without one.
#include "helper/relay_chunk.hpp"

namespace helper::detail {

// Not a coroutine of its own: the caller awaits the buffer path's task directly.
Task<ChunkResult> CopyChunk(Connection& from, Connection& to) {
  return CopyChunkThroughBuffer(from, to);
}

}  // namespace helper::detail

namespace helper {

bool ResetBeforeTheEnd(const std::error_code&) {
  return false;
}

}  // namespace helper

// The relay's chunks on Windows: through a buffer, since nothing moves bytes between two sockets
// without one.
#include "helper/relay_chunk.hpp"

namespace helper::detail {

// Not a coroutine of its own: the caller awaits the buffer path's task directly.
Task<ChunkResult> CopyChunk(Connection& from, Connection& to) {
  return CopyChunkThroughBuffer(from, to);
}

// Windows reports at its mark only that no urgent byte waits, and its urgent bytes relayed in
// line reach the receiver as ordinary ones: nothing is lost, and nothing waits for a mark.
bool AtUrgentMark(Connection&) {
  return false;
}

}  // namespace helper::detail

namespace helper {

bool ResetBeforeTheEnd(const std::error_code&) {
  return false;
}

}  // namespace helper

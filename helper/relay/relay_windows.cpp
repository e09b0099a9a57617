// The relay's chunks on Windows: through a buffer, since nothing moves bytes between two sockets
// without one.
#include "helper/relay/relay_chunk.hpp"

namespace helper::detail {

// Not a coroutine of its own: the caller awaits the buffer path's task directly.
Task<ChunkResult> CopyChunk(Connection& from, Connection& to, WhenFromFails whenFromFails) {
  return CopyChunkThroughBuffer(from, to, whenFromFails);
}

// Winsock has no wait that a failure of `from` ends (see AwaitFailure).
Task<std::error_code> WriteRest(Connection& to, std::span<const std::uint8_t> bytes, Connection&,
                                WhenFromFails) {
  return WriteAll(to, bytes);
}

// Windows tells by SIOCATMARK only whether urgent data waits, not whether the next byte is the
// urgent one (Wine alike), so the mark cannot be found: urgent bytes, read in line, go on at their
// place as ordinary bytes. Nothing is lost, and nothing waits at the mark.
bool AtUrgentMark(Connection&) {
  return false;
}

}  // namespace helper::detail

namespace helper {

bool ResetBeforeTheEnd(const std::error_code&) {
  return false;
}

}  // namespace helper

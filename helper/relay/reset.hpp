// Passing a failure on: a connection closed with a reset, after the bytes written to it, as far
// as its peer takes them.
#pragma once

#include <chrono>
#include <cstddef>

#include "helper/runtime/io.hpp"

namespace helper {

// Closes `conn` with a reset (SO_LINGER 0, then close) once `writing` has turned false and
// the peer has taken everything written to it; or sooner, once the peer has taken nothing for
// `quiet`, or `longest` after this began. A reset throws away what the system still holds for
// the peer, hence the wait; the bounds keep a peer that reads nothing from holding the reset up.
// Looks at the connection after a millisecond, then less and less often, up to every 50 ms.
Task<void> ResetOnceTaken(Connection& conn, const bool& writing, std::chrono::milliseconds quiet,
                          std::chrono::milliseconds longest);

// The bytes written to `conn` that its peer has not yet taken, as far as the system tells.
// Linux: those not yet acknowledged (SIOCOUTQ). Windows: none, since a socket there tells only
// that the system has taken a write, and the copy has already waited for that.
std::size_t Untaken(Connection& conn);

}  // namespace helper

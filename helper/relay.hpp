// One direction of the relay: everything that arrives on one connection goes out on the other.
#pragma once

#include <system_error>

#include "helper/io.hpp"

namespace helper {

// Copies from `from` to `to` until `from` ends its stream (returns no error) or fails, or a write
// to `to` fails (returns that error). Shuts down and closes nothing. Either connection may be
// closed by another coroutine of the same thread meanwhile; the copy then ends with an error.
//
// While nothing arrives the copy holds no buffer and no pipe. On Linux the bytes move by splice
// through a pipe borrowed from a per-thread pool; where no pipe can be had, and on other
// platforms, they go through a borrowed buffer.
Task<std::error_code> Copy(Connection& from, Connection& to);

}  // namespace helper

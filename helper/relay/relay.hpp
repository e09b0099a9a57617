// One direction of the relay: everything that arrives on one connection goes out on the other;
// and the end of a connection whose peer may still be sending.
#pragma once

#include <chrono>
#include <system_error>

#include "helper/runtime/io.hpp"

namespace helper {

// What a copy that waits for room on `to` does when `from` fails meanwhile. Waiting on passes on
// what `from` sent before its failure as `to` takes it; ending lets go of a session whose other
// side has stopped reading. Only Linux can tell such a failure while it waits: Windows waits on.
enum class WhenFromFails { WaitOn, End };

// Copies from `from` to `to` until `from` ends its stream (returns no error) or fails, or a write
// to `to` fails (returns that error). Shuts down and closes nothing. Either connection may be
// closed by another coroutine of the same thread meanwhile; the copy then ends with an error.
//
// While nothing arrives the copy holds no buffer and no pipe. On Linux the bytes move by splice
// through a pipe borrowed from a per-thread pool; where no pipe can be had, and on other
// platforms, they go through a borrowed buffer.
//
// Urgent data goes on as urgent data, at its place in the stream (on Windows, in line as ordinary
// bytes). For that the copy reads it in line: `from` has SO_OOBINLINE set, as every connection of
// the program has from its start (SetConnectionOptions, and the listener's options).
Task<std::error_code> Copy(Connection& from, Connection& to, WhenFromFails whenFromFails);

// Reads and drops whatever `from` still sends, until it ends its stream (returns no error),
// fails, has sent nothing for `quiet`, or `longest` has passed since the discard began (both
// return timed_out). Like the copy, it holds a buffer only while bytes arrive, and its timer
// wakes it only when a bound may have been reached.
Task<std::error_code> Discard(Connection& from, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds longest);

// Whether the copy into a connection failed because that connection was reset before its peer
// ended its stream. Linux reports a reset only once, to whichever direction asks first: when the
// copy into the connection took it, the copy out of it then reads what looks like an end of
// stream. (A write after the peer's end of stream and reset fails as a broken pipe instead.)
// Windows reports a reset to every later call, so there the copy out of the connection sees it
// itself and this is never needed.
bool ResetBeforeTheEnd(const std::error_code& copyError);

}  // namespace helper

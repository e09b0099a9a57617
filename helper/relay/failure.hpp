// Noticing that a connection has failed (a reset, keep-alive finding its peer gone) while nothing
// may read from it: after its peer has ended its stream it stays readable, and a read tells
// nothing more.
#pragma once

#include <system_error>

#include "helper/runtime/io.hpp"

namespace helper {

// Whether the connection has failed: reset by its peer, timed out by keep-alive, or aborted by
// the network. A connection whose peer only ended its stream has not. Linux: its TCP state is
// closed. Windows: a send of nothing, or a peek at what arrived, fails.
bool Failed(Connection& conn);

// Waits, reading nothing, until the connection fails, and returns that failure; or until the
// connection is closed or its operations cancelled (operation_aborted). For a connection whose
// peer has ended its stream: urgent data that still arrives is dropped. Linux: a wait for an error
// on the socket. Windows: a look every 15 s, the keep-alive interval, since Winsock has no wait
// for a failure that comes after the peer's end of stream; there the wait ends only at the next
// look after a cancel, and a closed connection is found there too.
Task<std::error_code> AwaitFailure(Connection& conn);

}  // namespace helper

// Making, accepting and connecting the program's sockets, and looking at what has arrived on one,
// each platform its own way. Linux: a socket is non-blocking from the system call that creates it,
// and Asio knows it so, which spares the mode switch (an ioctl) that Asio's first operation on a
// socket, or the relay, would make; a connect ends at the socket's writability and its error, with
// no poll between them. Windows: as Asio does them, on its completion port.
#pragma once

#include <cstddef>
#include <system_error>

#include "helper/runtime/io.hpp"

namespace helper {

// Opens conn, which must be closed, as a TCP socket of the protocol's family.
std::error_code OpenSocket(Connection& conn, const asio::ip::tcp& protocol);

// Waits for the next client on the listener and makes its socket on the given context. An error
// leaves the listener as it was; the returned connection is then closed.
Task<Result<Connection>> AcceptSocket(Listener& listener, asio::io_context& context);

// Connects conn, opened by OpenSocket, to the endpoint, for exactly as long as the system lets an
// attempt last. A cancellation through the slot (a Stop's, say; none by default) ends it, with
// operation_aborted, as does closing conn. The endpoint is a copy: the connect may outlast the
// caller's.
Task<std::error_code> ConnectSocket(Connection& conn, asio::ip::tcp::endpoint endpoint,
                                    asio::cancellation_slot slot = {});

// Whether a byte has arrived, taking none and waiting for none: 1 when one has, 0 at the end of the
// stream, would_block while nothing has come. Linux: a flag of the call's own, leaving the
// socket's mode as it is. Windows: the socket is made non-blocking for good (the relay makes it so
// there in any case).
Result<std::size_t> PeekNow(Connection& conn);

}  // namespace helper

// The server: its record, the accept loop, and the stages every client connection goes through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "helper/runtime/io.hpp"
#include "helper/runtime/workers.hpp"

namespace socket5 {

using helper::Connection;
using SharedConnection = std::shared_ptr<Connection>;

struct Socket5Server {
  std::int64_t Port = 0;
  std::string IP;

  // Prints the address, opens the listener and serves forever; a listener that cannot be opened
  // ends the process with status 1.
  [[noreturn]] std::error_code Run() const;
};

// Negotiation, request, relay; stops at the first stage that fails or opens no outbound connection.
helper::Task<std::error_code> handleConnection(SharedConnection conn);

// Method negotiation: accepts a client that offers the method without authentication.
helper::Task<std::error_code> auth(Connection& conn);

// Reads the request and carries it out: a CONNECT opens the outbound connection (none when a
// failure reply was sent instead).
helper::Task<helper::Result<SharedConnection>> request(Connection& conn);

// Relays both ways until the outbound side ends or the client's connection fails; closes
// targetConn on every way out (the connection's task closes conn). When the destination ends its
// stream, the client gets everything it sent and then its end of stream.
helper::Task<std::error_code> forward(SharedConnection conn, SharedConnection targetConn);

// The end of the client's connection once the destination's stream has ended and all of it has
// been written there. Closing the connection while bytes from the client lie unread on it would
// make the system reset it and throw away what is still queued for the client; so it is shut
// down for sending, and what the client still sends is read and dropped until the client ends
// its side, fails, has sent nothing for 5 s, or 30 s after this began (a lingering close). The
// caller then closes it.
helper::Task<std::error_code> endClientStream(Connection& conn);

// Starts the task of one client connection on the claimed worker: it runs the stages, then closes
// the connection whatever the outcome, and only then ends the claim.
void startConnectionTask(helper::WorkerClaim claim, SharedConnection conn);

}  // namespace socket5

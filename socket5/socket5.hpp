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

// Relays both ways until the outbound side ends or either connection fails, and ends each
// connection as a direct connection would (helper::Relay): the destination's end of stream
// reaches the client after every byte, a failure reaches the other side as a reset. Closes
// targetConn on every way out (the connection's task closes conn).
helper::Task<std::error_code> forward(SharedConnection conn, SharedConnection targetConn);

// Starts the task of one client connection on the claimed worker: it runs the stages, then closes
// the connection whatever the outcome, and only then ends the claim.
void startConnectionTask(helper::WorkerClaim claim, SharedConnection conn);

}  // namespace socket5

// The listener, connection options and process set-up that the server's spine depends on. What
// differs between the platforms among them is in platform/platform.hpp.
#pragma once

#include <string_view>
#include <system_error>

#include "helper/platform/platform.hpp"
#include "helper/runtime/io.hpp"

namespace helper {

// Resolves serverAddr ("host:port") and opens a TCP listener bound to it with the platform's
// largest backlog. A resolve failure is logged here; an error of opening the listener is returned
// unlogged.
Result<Listener> CreateListen(asio::io_context& context, std::string_view serverAddr);

// Waits for the next client and creates its socket on the given context, with the connection
// options it does not inherit from the listener already set.
Task<Result<Connection>> Accept(Listener& listener, asio::io_context& context);

// No-delay, keep-alive after 15 s idle with probes every 15 s, and urgent bytes read in line
// (SO_OOBINLINE), where the relay finds them and every count of unread bytes sees them. Set before
// the connect, so before any byte can arrive. Failures leave the connection usable and are
// ignored.
void SetConnectionOptions(Connection& conn);

}  // namespace helper

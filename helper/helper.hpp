// The listener, connection options and process set-up: every difference between the platforms
// that the server's spine depends on.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "helper/io.hpp"

namespace helper {

using Listener = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

// Resolves serverAddr ("host:port") and opens a TCP listener bound to it with the platform's
// largest backlog. A resolve failure is logged here; an error of opening the listener is returned
// unlogged.
Result<Listener> CreateListen(asio::io_context& context, std::string_view serverAddr);

// Waits for the next client and creates its socket on the given context.
Result<Connection> Accept(Listener& listener, asio::io_context& context);

// No-delay, and keep-alive after 15 s idle with probes every 15 s. Failures leave the connection
// usable and are ignored.
void SetConnectionOptions(Connection& conn);

int ListenBacklog();

// An error's text as the platform words it, meaningful also where that wording is generic.
std::string ErrorText(const std::error_code& ec);

// Once at start: no signal for writes to a peer that has gone, the open-file limit raised as far
// as allowed, and standard streams that write bytes unchanged.
void PrepareProcess();

}  // namespace helper

// Opening the outbound connection to a "host:port" text.
#pragma once

#include <string_view>

#include "helper/io.hpp"

namespace helper {

// Connects to host:port, where host is an IP literal (IPv6 in square brackets), a host name
// resolved by the platform's resolver with its addresses tried in order, or empty for the local
// machine. The connection has the options of SetConnectionOptions. There is no timeout of its own.
Task<Result<Connection>> Dial(std::string_view address);

}  // namespace helper

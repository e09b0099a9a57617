// Opening the outbound connection to a "host:port" text.
#pragma once

#include <string_view>

#include "helper/connect/race.hpp"
#include "helper/runtime/io.hpp"
#include "helper/runtime/stop.hpp"

namespace helper {

// Connects to host:port, where host is an IP literal (IPv6 in square brackets), empty for the
// local machine, or a host name. A name's two families are looked up at once, each through the
// platform's resolver on its own, and their addresses race as Race says, IPv6 preferred: the
// first attempt starts as soon as the IPv6 addresses come, or kResolutionDelay after the IPv4
// ones if the IPv6 answer has not come by then; a family whose answer never comes delays nothing.
// A request on stop ends the lookups or the attempts under way, and the result is then
// operation_aborted. The stop's slot is empty again when Dial returns. An IP literal takes one
// attempt and no timer. The connection has the options of SetConnectionOptions; when every
// attempt fails, the error is the last one's.
Task<Result<Connection>> Dial(std::string_view address, Stop& stop);

}  // namespace helper

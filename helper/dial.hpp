// Opening the outbound connection to a "host:port" text.
#pragma once

#include <chrono>
#include <string_view>

#include "helper/io.hpp"
#include "helper/lookup.hpp"
#include "helper/stop.hpp"

namespace helper {

// How long an attempt to connect to one of a name's addresses has before the next one starts
// beside it (the connection attempt delay of RFC 8305).
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// Connects to host:port, where host is an IP literal (IPv6 in square brackets), a host name
// resolved by the platform's resolver (its addresses tried as Connect does), or empty for the
// local machine. A request on stop ends the lookup or the attempts under way, and the result is
// then operation_aborted. The stop's slot is empty again when Dial returns.
Task<Result<Connection>> Dial(std::string_view address, Stop& stop);

// Connects to one of endpoints. The two families take turns, one address each, starting with the
// family of the first endpoint, each family in its given order. Attempt k starts kAttemptDelay
// after attempt k-1 started, or at once when attempt k-1 has failed; earlier ones go on, and
// their failures move no start. The first connection made wins and the others are closed at once.
// No attempt is cut short by a timer: each lasts as long as the platform lets it. A single
// endpoint takes one attempt and no timer. The connection has the options of
// SetConnectionOptions; when every attempt fails, the error is the last one's.
Task<Result<Connection>> Connect(const Endpoints& endpoints, Stop& stop);

}  // namespace helper

// The platform's part of the watch on a client (watch.cpp): once the client has sent bytes that
// stay unread, a wait for its failure that leaves them where they are. Defined in
// watch_failure_linux.cpp and watch_failure_windows.cpp, beside the look that both fall back on
// (watch_failure.cpp).
#pragma once

#include <chrono>

#include "helper/runtime/io.hpp"

namespace helper::detail {

using WatchTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Executor>;

// True once the client has failed (Failed() says so): reset, say. False when the wait was
// cancelled (the client's operations, or the pause), or when `ended` was set meanwhile (the client
// is then left untouched). Linux: a wait for an error on the socket, and once urgent data has
// come, which ends that wait at once for as long as it lies unread, a look every second on the
// pause timer. Windows: a look every second, since Winsock has no wait for a failure that leaves
// bytes unread.
Task<bool> AwaitFailureLeavingBytes(Connection& client, WatchTimer& pause, const bool& ended);

// What AwaitFailureLeavingBytes falls back on where no wait can tell: a look at the client every
// second, on the pause timer, with the same results. Defined in watch_failure.cpp.
Task<bool> LookForFailureEverySecond(Connection& client, WatchTimer& pause, const bool& ended);

}  // namespace helper::detail

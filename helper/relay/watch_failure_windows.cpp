// The watch's wait for a client's failure on Windows: a look every second.
#include "helper/relay/watch_failure.hpp"

namespace helper::detail {

// Not a coroutine of its own: the caller awaits the look's task directly.
Task<bool> AwaitFailureLeavingBytes(Connection& client, WatchTimer& pause, const bool& ended) {
  return LookForFailureEverySecond(client, pause, ended);
}

}  // namespace helper::detail

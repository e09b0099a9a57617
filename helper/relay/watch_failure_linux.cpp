// The watch's wait for a client's failure on Linux: a wait for an error on its socket, then a look
// once a second where urgent data makes that wait useless.
#include "helper/relay/failure.hpp"
#include "helper/relay/watch_failure.hpp"

namespace helper::detail {

Task<bool> AwaitFailureLeavingBytes(Connection& client, WatchTimer& pause, const bool& ended) {
  // On epoll: a reset, a failure or a hang-up completes it, and so does urgent data.
  auto [ec] = co_await client.async_wait(Connection::wait_error, use_nothrow);
  if (ended || ec) co_return false;
  if (Failed(client)) co_return true;
  // Urgent data stays signalled for as long as it lies unread, so every further wait would end at
  // once: the watch looks instead.
  co_return co_await LookForFailureEverySecond(client, pause, ended);
}

}  // namespace helper::detail

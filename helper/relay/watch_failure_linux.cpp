// The watch's wait for a client's failure on Linux: a wait for an error on its socket.
#include "helper/relay/failure.hpp"
#include "helper/relay/watch_failure.hpp"

namespace helper::detail {

Task<bool> AwaitFailureLeavingBytes(Connection& client, WatchTimer&, const bool& ended) {
  // On epoll: a reset, a failure or a hang-up completes it, and so does urgent data. Urgent data
  // stays signalled for as long as it lies unread, so after it every further wait would end at
  // once: then nothing can tell any more, and the watch stops.
  auto [ec] = co_await client.async_wait(Connection::wait_error, use_nothrow);
  if (ended || ec) co_return false;
  co_return Failed(client);
}

}  // namespace helper::detail

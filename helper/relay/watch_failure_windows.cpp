// The watch's wait for a client's failure on Windows: a look every second.
#include "helper/relay/failure.hpp"
#include "helper/relay/watch_failure.hpp"

namespace helper::detail {
namespace {

// Short beside the system's connect timeout (about 21 s), and each look costs two calls that
// return at once.
constexpr std::chrono::seconds kLookEvery{1};

}  // namespace

Task<bool> AwaitFailureLeavingBytes(Connection& client, WatchTimer& pause, const bool& ended) {
  for (;;) {
    pause.expires_after(kLookEvery);
    auto [ec] = co_await pause.async_wait(use_nothrow);
    if (ended || ec) co_return false;
    if (Failed(client)) co_return true;
  }
}

}  // namespace helper::detail

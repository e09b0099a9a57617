// The look for a client's failure that both platforms' watches fall back on.
#include "helper/relay/watch_failure.hpp"

#include "helper/relay/failure.hpp"

namespace helper::detail {
namespace {

// Short beside the systems' connect timeouts (about 21 s on Windows, two minutes on Linux); each
// look costs a call or two that return at once.
constexpr std::chrono::seconds kLookEvery{1};

}  // namespace

Task<bool> LookForFailureEverySecond(Connection& client, WatchTimer& pause, const bool& ended) {
  for (;;) {
    pause.expires_after(kLookEvery);
    auto [ec] = co_await pause.async_wait(use_nothrow);
    if (ended || ec) co_return false;
    if (Failed(client)) co_return true;
  }
}

}  // namespace helper::detail

#include "helper/relay/reset.hpp"

#include <algorithm>

namespace helper {
namespace {

using Clock = std::chrono::steady_clock;

// Most peers take what is left within a few milliseconds; one that takes its time is looked at
// less often.
constexpr std::chrono::milliseconds kFirstLook{1};
constexpr std::chrono::milliseconds kLongestPause{50};

void CloseWithReset(Connection& conn) {
  std::error_code ignored;
  conn.set_option(asio::socket_base::linger(true, 0), ignored);
  conn.close(ignored);
}

}  // namespace

Task<void> ResetOnceTaken(Connection& conn, const bool& writing, std::chrono::milliseconds quiet,
                          std::chrono::milliseconds longest) {
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer(conn.get_executor());
  const auto end = Clock::now() + longest;
  auto lastTaken = Clock::now();
  auto pause = kFirstLook;
  std::size_t left = Untaken(conn);
  while (conn.is_open() && (writing || left > 0)) {
    // Bytes taken, or more written, move the quiet bound: the peer still takes them.
    const auto due = std::min(lastTaken + quiet, end);
    if (Clock::now() >= due) break;
    timer.expires_at(std::min(Clock::now() + pause, due));
    co_await timer.async_wait(use_nothrow);
    pause = std::min(pause * 2, kLongestPause);
    const std::size_t now = conn.is_open() ? Untaken(conn) : 0;
    if (now != left) lastTaken = Clock::now();
    left = now;
  }
  CloseWithReset(conn);
}

}  // namespace helper

/*
 * Drains ready handlers, then polls for a window if the policy allows, and blocks only when both
 * found nothing.
 */
#include "helper/runtime/worker_run.hpp"
#include "helper/runtime/workers.hpp"

namespace helper {

void RunWorker(asio::io_context& context, StartCount& started) {
  started.Started();
  auto& policy = ThisThreadPollPolicy();
  while (!context.stopped()) {
    if (context.poll() > 0) continue;
    if (kWaitsInPlace && policy.PollsNow()) {
      const bool found = PollAWhile(context);
      policy.Polled(found);
      if (found) continue;
    }
    // Returns after one handler or a stop, so the loop tests both again.
    context.run_one();
  }
}

}  // namespace helper

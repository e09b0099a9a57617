#include "helper/runtime/worker_run.hpp"
#include "helper/runtime/workers.hpp"

namespace helper {

void RunWorker(asio::io_context& context) {
  const auto& policy = ThisThreadPollPolicy();
  while (!context.stopped()) {
    if (context.poll() > 0) continue;
    if (policy.PollsBeforeSleep() && PollAWhile(context)) continue;
    context.run_one();
  }
}

}  // namespace helper

#include "helper/runtime/woken_reactor_linux.hpp"

namespace helper {
namespace {

using Operations = asio::detail::op_queue<asio::detail::scheduler_operation>;

// As many events as the reactor takes from epoll in one look: where a look reports that many,
// more may wait, which no wake-up will tell of. Each event of a socket becomes an operation to
// run; those of the reactor's own descriptors (its interrupter and its timer) become none.
constexpr std::size_t kMostALookReports = 128;
constexpr std::size_t kReactorsOwn = 2;

std::size_t Count(Operations& ops) {
  std::size_t n = 0;
  for (auto* op = ops.front(); op != nullptr; op = asio::detail::op_queue_access::next(op)) ++n;
  return n;
}

}  // namespace

WokenReactor::WokenReactor(asio::io_context& context, WakeSignal& signal)
    : reactor_(asio::use_service<asio::detail::epoll_reactor>(context)),
      signal_(signal),
      inPlace_(context, *this) {}

void WokenReactor::run(long usec, Operations& ops) {
  // Nothing has woken the set since the last look: a look without waiting would find nothing.
  if (usec == 0 && signal_.Watching() && !signal_.Woken()) return;
  ++looks_;
  const std::size_t before = Count(ops);
  reactor_.run(usec, ops);
  // What the look reported covers every wake-up noted so far, unless it reported as much as one
  // look can. A wake-up whose note came in the instant after the look, before this, is not seen
  // here; its event stays in the set, for the next look that waits, at most a window later.
  if (Count(ops) - before + kReactorsOwn < kMostALookReports) signal_.Seen();
}

void WokenReactor::interrupt() {
  reactor_.interrupt();
}

}  // namespace helper

#include "helper/runtime/woken_reactor_linux.hpp"

#include <utility>

namespace helper {
namespace {

using Operations = asio::detail::op_queue<asio::detail::scheduler_operation>;

// A look that reported this many operations (one for each socket with events) found a busy thread.
// It may also have taken fewer events from epoll than were there (128 at most), and no wake-up
// would tell of the rest.
constexpr std::size_t kBusyLook = 3;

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
  // Nothing has woken the set since the mark was cleared: a look without waiting would find
  // nothing.
  if (usec == 0 && signal_.Watching() && !signal_.Woken()) return;
  ++looks_;
  // Only the first look of a run clears the mark, and only where it found little. What such a look
  // reported covers every wake-up noted so far; one noted in the instant after it, before this, is
  // not seen here, but its event stays in the set for the next look that waits, at most a window
  // later. A busy run thus lets the ring's queue fill and its poll end, as one clear a run does,
  // where a clear after every look would have the kernel note each wake-up of the set, for looks
  // made anyway. The other looks need no count of what they reported.
  if (!std::exchange(fresh_, false)) return reactor_.run(usec, ops);
  const std::size_t before = Count(ops);
  reactor_.run(usec, ops);
  if (Count(ops) - before < kBusyLook) signal_.Seen();
}

void WokenReactor::interrupt() {
  reactor_.interrupt();
}

}  // namespace helper

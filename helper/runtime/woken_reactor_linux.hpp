// The reactor as a worker's scheduler runs it, looked at without waiting only when its epoll set
// has been woken since the mark was cleared, as the worker's wake signal tells from memory. Asio's
// poll ends each time with such a look, an epoll_wait that finds nothing: a system call each time
// the thread runs out of work, which this saves.
#pragma once

#include <cstddef>

#include "helper/runtime/asio_scheduler_linux.hpp"
#include "helper/runtime/io.hpp"
#include "helper/runtime/wake_signal_linux.hpp"

namespace helper {

class WokenReactor final : public asio::detail::scheduler_task {
 public:
  // Takes the reactor's place in the context's scheduler for as long as it lives.
  WokenReactor(asio::io_context& context, WakeSignal& signal);

  void run(long usec, asio::detail::op_queue<asio::detail::scheduler_operation>& ops) override;
  void interrupt() override;

  // A run of the context begins: its first look may clear the signal's mark.
  void NewRun() { fresh_ = true; }

  // The looks at the reactor made so far.
  std::size_t Looks() const { return looks_; }

 private:
  asio::detail::epoll_reactor& reactor_;
  WakeSignal& signal_;
  std::size_t looks_ = 0;
  bool fresh_ = true;
  // Last, so that it is in place only once the rest is ready, and put back first.
  asio_scheduler::TaskInPlaceOfReactor inPlace_;
};

}  // namespace helper

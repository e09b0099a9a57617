// What a worker's wait in place needs from inside Asio's scheduler and epoll reactor, which keep
// it private: the reactor's epoll descriptor, whose wake-ups the wait watches; the scheduler's note
// that its reactor sleeps, without which a post from another thread would wake nobody while the
// thread waits outside Asio; and the scheduler's task, the reactor, in whose place the worker puts
// one that looks at the reactor only when it has been woken. Written against Asio 1.22.1's members,
// checked below; another version must be checked anew.
#pragma once

#include "helper/runtime/asio_members.hpp"
#include "helper/runtime/io.hpp"

static_assert(ASIO_VERSION == 102201, "the worker's wait reaches into Asio 1.22.1's scheduler");

HELPER_ASIO_MEMBER(ReactorEpoll, &asio::detail::epoll_reactor::epoll_fd_)
HELPER_ASIO_MEMBER(SchedulerMutex, &asio::detail::scheduler::mutex_)
HELPER_ASIO_MEMBER(SchedulerQueue, &asio::detail::scheduler::op_queue_)
HELPER_ASIO_MEMBER(SchedulerTaskOperation, &asio::detail::scheduler::task_operation_)
HELPER_ASIO_MEMBER(SchedulerTaskInterrupted, &asio::detail::scheduler::task_interrupted_)
HELPER_ASIO_MEMBER(SchedulerTask, &asio::detail::scheduler::task_)

namespace helper::asio_scheduler {

// The descriptor of the context's reactor: readable whenever the reactor has something to report.
inline int ReactorDescriptor(asio::io_context& context) {
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  return reactor.*MemberOf(asio_members::ReactorEpoll{});
}

// Whether the context has nothing queued but its reactor. Then the scheduler is told that its
// reactor waits, as it does while Asio's run blocks in it, so that what another thread posts from
// now on wakes the reactor's descriptor. The context's next poll or run undoes it.
inline bool ExpectWakeUp(asio::io_context& context) {
  auto& scheduler = asio::use_service<asio::detail::scheduler>(context);
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(
      scheduler.*MemberOf(asio_members::SchedulerMutex{}));
  auto& queue = scheduler.*MemberOf(asio_members::SchedulerQueue{});
  auto* task = static_cast<asio::detail::scheduler_operation*>(
      &(scheduler.*MemberOf(asio_members::SchedulerTaskOperation{})));
  asio::detail::scheduler_operation* front = queue.front();
  if (front != task || asio::detail::op_queue_access::next(front) != nullptr) return false;
  scheduler.*MemberOf(asio_members::SchedulerTaskInterrupted{}) = false;
  return true;
}

// Puts `task` in the place of the context's reactor as the task that its scheduler runs, for as
// long as this lives, and the reactor back after: the scheduler calls its task from other threads
// too (a stop interrupts it).
class TaskInPlaceOfReactor {
 public:
  TaskInPlaceOfReactor(asio::io_context& context, asio::detail::scheduler_task& task)
      : scheduler_(asio::use_service<asio::detail::scheduler>(context)) {
    // The scheduler takes its reactor as its task, and queues the task's turn, with the context's
    // first socket or timer: made later, it would find a task in place and queue no turn.
    asio::use_service<asio::detail::epoll_reactor>(context).init_task();
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(
        scheduler_.*MemberOf(asio_members::SchedulerMutex{}));
    auto& current = scheduler_.*MemberOf(asio_members::SchedulerTask{});
    reactor_ = current;
    current = &task;
  }
  ~TaskInPlaceOfReactor() {
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(
        scheduler_.*MemberOf(asio_members::SchedulerMutex{}));
    scheduler_.*MemberOf(asio_members::SchedulerTask{}) = reactor_;
  }
  TaskInPlaceOfReactor(const TaskInPlaceOfReactor&) = delete;
  TaskInPlaceOfReactor& operator=(const TaskInPlaceOfReactor&) = delete;

 private:
  asio::detail::scheduler& scheduler_;
  asio::detail::scheduler_task* reactor_;
};

}  // namespace helper::asio_scheduler

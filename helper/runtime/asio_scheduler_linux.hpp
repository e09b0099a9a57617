// What a worker's wait in place needs from inside Asio's scheduler and epoll reactor, which keep
// it private: the reactor's epoll descriptor, whose wake-ups the wait watches; what the scheduler's
// queue holds, so that handlers run without a look at the reactor that the wait already knows
// would find nothing; and the scheduler's note that its reactor sleeps, without which a post from
// another thread would wake nobody while the thread waits outside Asio. Written against Asio
// 1.22.1's members, checked below; another version must be checked anew.
#pragma once

#include "helper/runtime/io.hpp"

static_assert(ASIO_VERSION == 102201, "the worker's wait reaches into Asio 1.22.1's scheduler");

namespace helper::asio_scheduler {
namespace detail {

// A private member named in an explicit instantiation, where access is not checked, and handed
// out through a friend function found by its tag.
template <auto Member, typename Tag>
struct Expose {
  friend constexpr auto MemberOf(Tag) { return Member; }
};

struct ReactorEpoll {
  friend constexpr auto MemberOf(ReactorEpoll);
};
struct SchedulerMutex {
  friend constexpr auto MemberOf(SchedulerMutex);
};
struct SchedulerQueue {
  friend constexpr auto MemberOf(SchedulerQueue);
};
struct SchedulerTaskOperation {
  friend constexpr auto MemberOf(SchedulerTaskOperation);
};
struct SchedulerTaskInterrupted {
  friend constexpr auto MemberOf(SchedulerTaskInterrupted);
};

template struct Expose<&asio::detail::epoll_reactor::epoll_fd_, ReactorEpoll>;
template struct Expose<&asio::detail::scheduler::mutex_, SchedulerMutex>;
template struct Expose<&asio::detail::scheduler::op_queue_, SchedulerQueue>;
template struct Expose<&asio::detail::scheduler::task_operation_, SchedulerTaskOperation>;
template struct Expose<&asio::detail::scheduler::task_interrupted_, SchedulerTaskInterrupted>;

}  // namespace detail

// The descriptor of the context's reactor: readable whenever the reactor has something to report.
inline int ReactorDescriptor(asio::io_context& context) {
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  return reactor.*MemberOf(detail::ReactorEpoll{});
}

// What the context's queue holds at its front.
enum class Next {
  kHandler,              // a handler, which runs without a look at the reactor
  kReactor,              // the reactor alone
  kReactorThenHandlers,  // the reactor, and handlers posted behind it from other threads
};

namespace detail {

inline asio::detail::scheduler& SchedulerOf(asio::io_context& context) {
  return asio::use_service<asio::detail::scheduler>(context);
}

// Called with the scheduler's lock held.
inline Next NextLocked(asio::detail::scheduler& scheduler) {
  auto& queue = scheduler.*MemberOf(SchedulerQueue{});
  auto* task = static_cast<asio::detail::scheduler_operation*>(
      &(scheduler.*MemberOf(SchedulerTaskOperation{})));
  asio::detail::scheduler_operation* front = queue.front();
  if (front != task) return Next::kHandler;
  return asio::detail::op_queue_access::next(front) == nullptr ? Next::kReactor
                                                               : Next::kReactorThenHandlers;
}

}  // namespace detail

inline Next WhatRunsNext(asio::io_context& context) {
  auto& scheduler = detail::SchedulerOf(context);
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*
                                                              MemberOf(detail::SchedulerMutex{}));
  return detail::NextLocked(scheduler);
}

// Whether the context has nothing queued but its reactor. Then the scheduler is told that its
// reactor waits, as it does while Asio's run blocks in it, so that what another thread posts from
// now on wakes the reactor's descriptor. The context's next poll or run undoes it.
inline bool ExpectWakeUp(asio::io_context& context) {
  auto& scheduler = detail::SchedulerOf(context);
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*
                                                              MemberOf(detail::SchedulerMutex{}));
  if (detail::NextLocked(scheduler) != Next::kReactor) return false;
  scheduler.*MemberOf(detail::SchedulerTaskInterrupted{}) = false;
  return true;
}

// With the reactor alone at the front: runs it once without waiting, and none of the handlers it
// finds, which are queued to run next. Asio's poll_one runs the handler behind the reactor in the
// same call; a handler that does nothing, queued there first, is that one. Nothing waits in the
// reactor meanwhile, so that post needs no wake-up, which the scheduler is told.
inline void LookAtReactor(asio::io_context& context) {
  {
    auto& scheduler = detail::SchedulerOf(context);
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*
                                                                MemberOf(detail::SchedulerMutex{}));
    scheduler.*MemberOf(detail::SchedulerTaskInterrupted{}) = true;
  }
  asio::post(context, [] {});
  context.poll_one();
}

}  // namespace helper::asio_scheduler

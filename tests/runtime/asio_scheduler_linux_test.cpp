#include "helper/runtime/asio_scheduler_linux.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

bool Readable(int fd) {
  pollfd look{fd, POLLIN, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & POLLIN) != 0;
}

// A context as a worker has it: its reactor made, nothing queued but the reactor's turn.
struct IdleContext {
  IdleContext() { context.poll(); }
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  helper::Connection reactorMade{context};
  const int reactor = helper::asio_scheduler::ReactorDescriptor(context);
};

// A thread that waits in place outside Asio learns of another thread's post only through the
// reactor's descriptor, which the post wakes once the scheduler has been told its reactor waits.
TEST(AsioScheduler, APostFromAnotherThreadWakesTheReactorOnceItIsExpected) {
  IdleContext idle;
  ASSERT_GE(idle.reactor, 0);
  ASSERT_TRUE(helper::asio_scheduler::ExpectWakeUp(idle.context)) << "nothing is queued";
  EXPECT_FALSE(Readable(idle.reactor)) << "nothing has happened yet";
  bool ran = false;
  std::thread([&] { asio::post(idle.context, [&ran] { ran = true; }); }).join();
  EXPECT_TRUE(Readable(idle.reactor)) << "the post must wake the reactor";
  idle.context.poll();
  EXPECT_TRUE(ran);
}

// Handlers already queued are run before any wait: no wake-up is expected then.
TEST(AsioScheduler, AQueuedHandlerIsToRunNotToWaitFor) {
  IdleContext idle;
  asio::post(idle.context, [] {});
  EXPECT_FALSE(helper::asio_scheduler::ExpectWakeUp(idle.context));
  EXPECT_EQ(idle.context.poll(), 1u);
  EXPECT_TRUE(helper::asio_scheduler::ExpectWakeUp(idle.context)) << "once it has run";
}

}  // namespace

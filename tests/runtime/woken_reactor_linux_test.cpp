#include "helper/runtime/woken_reactor_linux.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// A context as a worker runs it: its reactor looked at through a WokenReactor, its signal watching.
struct Worker {
  Worker() { signal.Watch(true); }
  // One run of the context, as the worker begins each.
  void Poll() {
    reactor.NewRun();
    context.poll();
  }
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  helper::WakeSignal signal{helper::asio_scheduler::ReactorDescriptor(context)};
  helper::WokenReactor reactor{context, signal};
};

// A connected pair: the worker waits on one end, the test writes to the other.
struct Pair {
  explicit Pair(asio::io_context& context) : waited(context) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
    waited.assign(ends[0]);
    writer = ends[1];
  }
  ~Pair() {
    if (writer >= 0) ::close(writer);
  }
  void Wait() {
    waited.async_wait(asio::posix::stream_descriptor::wait_read,
                      [this](std::error_code ec) { ready = !ec; });
  }
  bool Write() const { return ::write(writer, "x", 1) == 1; }

  asio::posix::stream_descriptor waited;
  int writer = -1;
  bool ready = false;
};

TEST(WokenReactor, LooksOnlyWhereTheSetWasWokenAndThenFindsWhatWokeIt) {
  Worker worker;
  ASSERT_TRUE(worker.signal.Available()) << "no io_uring here: the worker would poll instead";
  Pair pair(worker.context);
  ASSERT_GE(pair.writer, 0);
  pair.Wait();
  worker.Poll();
  const std::size_t looks = worker.reactor.Looks();
  worker.Poll();
  worker.Poll();
  EXPECT_EQ(worker.reactor.Looks(), looks) << "nothing woke the set, yet it was looked at";
  ASSERT_TRUE(pair.Write());
  worker.Poll();
  EXPECT_TRUE(pair.ready) << "the wake-up was not followed by a look";
  // The look that took the wake-up cleared the mark: the run's closing look, which would find
  // nothing, is not made, nor is one in the next run.
  EXPECT_EQ(worker.reactor.Looks(), looks + 1);
  worker.Poll();
  EXPECT_EQ(worker.reactor.Looks(), looks + 1) << "looked again after the wake-up was taken";
}

// One look takes at most 128 events from epoll, and the rest wake nothing anew: the poll that
// took 128 looks again, and so finds every socket ready in the same poll.
TEST(WokenReactor, LooksAgainAfterALookThatReportedAsMuchAsOneLookCan) {
  Worker worker;
  ASSERT_TRUE(worker.signal.Available()) << "no io_uring here: the worker would poll instead";
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 130; ++i) {
    pairs.push_back(std::make_unique<Pair>(worker.context));
    ASSERT_GE(pairs.back()->writer, 0);
    pairs.back()->Wait();
  }
  worker.Poll();
  for (const auto& pair : pairs) ASSERT_TRUE(pair->Write());
  worker.Poll();
  int ready = 0;
  for (const auto& pair : pairs) ready += pair->ready ? 1 : 0;
  EXPECT_EQ(ready, 130);
}

}  // namespace

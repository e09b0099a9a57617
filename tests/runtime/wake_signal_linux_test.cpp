#include "helper/runtime/wake_signal_linux.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// An epoll set with one eventfd in it, edge-triggered as Asio registers its sockets.
struct Set {
  Set() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, event, &ev);
  }
  ~Set() {
    ::close(event);
    ::close(epoll);
  }
  void Signal() const {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(event, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  int Wait() const {
    epoll_event ev{};
    return ::epoll_wait(epoll, &ev, 1, 0);
  }
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// The signal turns on with each wake-up of the set, from this thread or another, and off once a
// wait has taken what woke it.
TEST(WakeSignal, TellsOfEachWakeUpOfTheSetUntilAWaitHasTakenIt) {
  Set set;
  ASSERT_GE(set.epoll, 0) << std::strerror(errno);
  helper::WakeSignal signal(set.epoll);
  ASSERT_TRUE(signal.Available()) << "io_uring refused on this machine";
  EXPECT_FALSE(signal.Woken()) << "nothing has happened yet";
  set.Signal();
  EXPECT_TRUE(signal.Woken()) << "a wake-up from this thread";
  EXPECT_EQ(set.Wait(), 1);
  signal.Seen();
  EXPECT_FALSE(signal.Woken()) << "after the wait that took it";
  std::thread([&set] { set.Signal(); }).join();
  EXPECT_TRUE(signal.Woken()) << "a wake-up from another thread";
  EXPECT_EQ(set.Wait(), 1);
  signal.Seen();
  EXPECT_FALSE(signal.Woken());
  EXPECT_TRUE(signal.Available());
}

// A thread that does not wait in place keeps no poll armed; armed anew, the poll tells at once of
// what woke the set meanwhile.
TEST(WakeSignal, TellsNothingUnwatchedAndAtOnceWhatCameMeanwhileWhenWatchedAgain) {
  Set set;
  helper::WakeSignal signal(set.epoll);
  ASSERT_TRUE(signal.Available()) << "io_uring refused on this machine";
  signal.Watch(false);
  signal.Seen();
  set.Signal();
  EXPECT_FALSE(signal.Woken()) << "no poll is armed";
  signal.Watch(true);
  EXPECT_TRUE(signal.Woken()) << "the set was woken while unwatched";
  EXPECT_EQ(set.Wait(), 1);
  signal.Seen();
  EXPECT_FALSE(signal.Woken());
  set.Signal();
  EXPECT_TRUE(signal.Woken()) << "the poll armed anew stays armed";
  EXPECT_TRUE(signal.Available());
}

// Without a set to poll the signal is unavailable, and the worker polls its context instead.
TEST(WakeSignal, IsUnavailableWhereThePollIsRefused) {
  helper::WakeSignal signal(-1);
  EXPECT_FALSE(signal.Available());
  EXPECT_FALSE(signal.Woken());
}

}  // namespace

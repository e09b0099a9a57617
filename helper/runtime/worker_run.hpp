// How a worker thread runs its context: each platform's in a file of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "helper/runtime/io.hpp"

namespace helper {

// A thread that has just run something waits in place a little before it sleeps, unless its
// policy says it moves bulk data: in request and answer exchanges the next event comes within
// microseconds, and waking a sleeping thread would cost more. An idle thread sleeps at once. The
// build chooses the window (PROXY_POLL_WINDOW_US in CMakeLists.txt): the program reads no settings.
#ifdef PROXY_POLL_WINDOW_US
constexpr std::chrono::microseconds kPollBeforeSleep{PROXY_POLL_WINDOW_US};
#else
constexpr std::chrono::microseconds kPollBeforeSleep{50};
#endif
// A window of zero: the thread never waits in place, and sleeps as soon as it has run out of work.
constexpr bool kWaitsInPlace = kPollBeforeSleep.count() > 0;

// The workers whose run has not yet opened what it opens at its start.
class StartCount {
 public:
  explicit StartCount(unsigned workers) : left_(workers) {}
  void Started();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  unsigned left_;
};

// Runs the context until it is stopped; tells `started` once what the run opens at its start is
// open.
void RunWorker(asio::io_context& context, StartCount& started);

// Polls the context until something ran or the window is over, and yields between polls, so that
// on a busy machine the window goes to whoever else can run. Returns whether something ran.
bool PollAWhile(asio::io_context& context);

}  // namespace helper

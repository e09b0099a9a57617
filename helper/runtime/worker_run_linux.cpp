#include <chrono>
#include <cstddef>
#include <thread>

#include "helper/runtime/asio_scheduler_linux.hpp"
#include "helper/runtime/wake_signal_linux.hpp"
#include "helper/runtime/woken_reactor_linux.hpp"
#include "helper/runtime/worker_run.hpp"
#include "helper/runtime/workers.hpp"

namespace helper {
namespace {

// How long the thread waits in place before it offers its core to another thread that could run:
// on a busy machine the window then goes to whoever needs it.
constexpr std::chrono::microseconds kBetweenYields{25};

// A poll that ran this many handlers found a busy thread: many connections, each with something to
// do. Request and answer traffic on a few connections runs a handful per poll.
constexpr std::size_t kBusy = 32;

// A pause within a busy wait: the core's other thread, and its power, get the time.
void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits in place for the reactor's next wake-up, looking at the signal in memory the kernel
// shares, with no system call, until the window is over. Returns whether there is something to
// run.
bool WaitInPlace(asio::io_context& context, WakeSignal& signal) {
  if (!signal.Available()) return PollAWhile(context);
  // A set already woken is told at once.
  signal.Watch(true);
  // Handlers queued meanwhile run at once; else a post from another thread, or a stop, must wake
  // the reactor, which the signal then shows.
  if (!asio_scheduler::ExpectWakeUp(context)) return true;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kPollBeforeSleep;
  for (auto now = Clock::now(), yieldAt = now + kBetweenYields; now < until; now = Clock::now()) {
    if (signal.Woken()) return true;
    if (now < yieldAt) {
      Relax();
    } else {
      std::this_thread::yield();
      yieldAt = now + kBetweenYields;
    }
  }
  return false;
}

}  // namespace

void RunWorker(asio::io_context& context, StartCount& started) {
  auto& policy = ThisThreadPollPolicy();
  WakeSignal signal(asio_scheduler::ReactorDescriptor(context));
  WokenReactor reactor(context, signal);
  started.Started();
  bool busy = false;
  while (!context.stopped()) {
    // Armed, the signal's poll costs the thread a little work in the kernel at each wake-up of the
    // set: a thread that moves bulk data, or that its last poll kept busy, pays that for nothing.
    // The wait in place arms it again. A thread that never waits in place never has it armed.
    if (busy || !kWaitsInPlace || !policy.PollsBeforeSleep()) signal.Watch(false);
    // The poll runs what is ready; while the signal watches the set, it looks at the reactor only
    // where the set was woken since the signal's mark was last cleared (WokenReactor).
    reactor.NewRun();
    busy = context.poll() >= kBusy;
    if (kWaitsInPlace && policy.PollsNow()) {
      const bool found = WaitInPlace(context, signal);
      policy.Polled(found);
      if (found) continue;
    }
    reactor.NewRun();
    context.run_one();
  }
}

}  // namespace helper

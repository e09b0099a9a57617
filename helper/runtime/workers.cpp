#include "helper/runtime/workers.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "helper/platform/platform.hpp"
#include "helper/runtime/worker_run.hpp"

namespace helper {

bool PollAWhile(asio::io_context& context) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kPollBeforeSleep;
  while (Clock::now() < until && !context.stopped()) {
    if (context.poll() > 0) return true;
    std::this_thread::yield();
  }
  return false;
}

unsigned DefaultWorkerCount() {
  // A process confined to some cores (taskset, a container's cpuset) may use only those.
  const unsigned cores = UsableCores();
  return std::max(std::min(cores, 2u), cores / 2);
}

PollPolicy& ThisThreadPollPolicy() {
  thread_local PollPolicy policy;
  return policy;
}

void StartCount::Started() {
  const std::lock_guard lock(mutex_);
  if (--left_ == 0) done_.notify_all();
}

void StartCount::Wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return left_ == 0; });
}

struct Workers::Worker {
  explicit Worker(StartCount& started)
      : thread([this, &started] { RunWorker(context, started); }) {}
  // Claims made on the accepting thread, ended on this one. Declared first: connections still
  // queued when the context is destroyed end their claims then.
  std::atomic<unsigned> connections{0};
  // Each context is run by its one thread; other threads only post to it.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning =
      asio::make_work_guard(context);
  // The context's reactor and its descriptors come with its first socket. Made here, at start:
  // made for the first client a context gets, it would fail once descriptors have run out, and
  // that failure is thrown, which ends the process.
  Connection reactorMade{context};
  std::thread thread;
};

Workers::Workers(unsigned count) {
  const unsigned workers = count ? count : 1;
  // What each worker opens at its start (on Linux its io_uring) is open before the program
  // listens: a descriptor opened later could take one that its first clients need.
  StartCount started(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(started));
  started.Wait();
}

Workers::~Workers() {
  for (auto& worker : workers_) worker->context.stop();
  for (auto& worker : workers_) worker->thread.join();
}

asio::io_context& Workers::Accepting() {
  return workers_.front()->context;
}

WorkerClaim Workers::Claim() {
  std::size_t chosen = next_;
  unsigned fewest = workers_[chosen]->connections.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < workers_.size() && fewest > 0; ++i) {
    const std::size_t candidate = (next_ + i) % workers_.size();
    const unsigned connections = workers_[candidate]->connections.load(std::memory_order_relaxed);
    if (connections < fewest) {
      chosen = candidate;
      fewest = connections;
    }
  }
  next_ = (chosen + 1) % workers_.size();
  auto& worker = *workers_[chosen];
  return WorkerClaim(worker.context, worker.connections);
}

}  // namespace helper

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

struct Workers::Worker {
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
  std::thread thread{[this] { RunWorker(context); }};
};

Workers::Workers(unsigned count) {
  for (unsigned i = 0; i < (count ? count : 1); ++i) workers_.push_back(std::make_unique<Worker>());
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

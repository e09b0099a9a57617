// The worker threads: one io_context each, running for the life of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "helper/runtime/io.hpp"

namespace helper {

// Whether a worker thread that has run out of work polls a little before it sleeps. Polling pays
// in request and answer exchanges, where the next event comes within microseconds and waking a
// sleeping thread would cost more; a thread that moves bulk data finds its next event without it
// and would only burn CPU time. So the thread keeps a running mean of what its relays move at a
// time, and polls only while that stays small. Polling pays only where the next event does come
// within the window, too: where sessions open and close (churn) it often does not. So the thread
// also keeps a running mean of how often its polls found an event in time, and polls while most
// do; when they do not, it still polls one idle time in eight, so that the mean follows a change.
class PollPolicy {
 public:
  void Moved(std::size_t bytes) { mean_ += (static_cast<double>(bytes) - mean_) / kWeight; }
  bool PollsBeforeSleep() const { return mean_ < kBulk; }

  // Asked once each time the thread has run out of work: whether it polls before it sleeps now.
  bool PollsNow() {
    if (!PollsBeforeSleep()) return false;
    if (inTime_ >= kInTime) return true;
    return ++idleTimes_ % kTrialEvery == 0;
  }
  // What the poll found: an event within the window, or none.
  void Polled(bool found) { inTime_ += ((found ? 1.0 : 0.0) - inTime_) / kWeight; }

 private:
  static constexpr double kWeight = 8;  // roughly the last eight count
  static constexpr double kBulk = 32 * 1024;
  static constexpr double kInTime = 0.5;
  static constexpr unsigned kTrialEvery = 8;
  double mean_ = 0;
  double inTime_ = 1;
  unsigned idleTimes_ = 0;
};

// The policy of the calling thread; the relay reports every move to it.
PollPolicy& ThisThreadPollPolicy();

// How many workers the server runs: half the cores this process may run on, but two on two or
// three cores (one on one). The server listens on loopback only, so every byte it relays is also
// written or read by a process on the same machine, and those processes need cores too. A worker
// with more connections also finds more of them ready per wake-up, and wake-ups, not bytes, are
// what a relay pays most for. Below four cores, though, one worker is one thread among its many
// clients' and gets one share of the cores from the scheduler, so the clients would wait for it
// with cores idle.
unsigned DefaultWorkerCount();

// A connection's place on a worker: the worker counts the connection until the claim ends.
class WorkerClaim {
 public:
  WorkerClaim(asio::io_context& context, std::atomic<unsigned>& connections)
      : context_(&context), connections_(&connections) {
    connections_->fetch_add(1, std::memory_order_relaxed);
  }
  WorkerClaim(WorkerClaim&& other) noexcept
      : context_(other.context_), connections_(std::exchange(other.connections_, nullptr)) {}
  WorkerClaim& operator=(WorkerClaim&&) = delete;
  ~WorkerClaim() {
    if (connections_) connections_->fetch_sub(1, std::memory_order_relaxed);
  }
  asio::io_context& Context() const { return *context_; }

 private:
  asio::io_context* context_;
  std::atomic<unsigned>* connections_;
};

// A connection and everything it starts stay on one context, so the data path shares nothing
// between threads.
class Workers {
 public:
  explicit Workers(unsigned count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // A place on the worker with the fewest connections, the next in turn among equals. A worker
  // that falls behind, or is kept off its core for a while, then gets no new connections until it
  // has caught up, instead of every n-th one.
  WorkerClaim Claim();

  // The context of the worker that also accepts the connections, and hands them out.
  asio::io_context& Accepting();

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
};

}  // namespace helper

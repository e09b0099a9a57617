// The worker threads: one io_context each, running for the life of the process.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "helper/io.hpp"

namespace helper {

// Whether a worker thread that has run out of work polls a little before it sleeps. Polling pays
// in request and answer exchanges, where the next event comes within microseconds and waking a
// sleeping thread would cost more; a thread that moves bulk data finds its next event without it
// and would only burn CPU time. So the thread keeps a running mean of what its relays move at a
// time, and polls only while that stays small.
class PollPolicy {
 public:
  void Moved(std::size_t bytes) { mean_ += (static_cast<double>(bytes) - mean_) / kWeight; }
  bool PollsBeforeSleep() const { return mean_ < kBulk; }

 private:
  static constexpr double kWeight = 8;  // roughly the last eight moves count
  static constexpr double kBulk = 32 * 1024;
  double mean_ = 0;
};

// The policy of the calling thread; the relay reports every move to it.
PollPolicy& ThisThreadPollPolicy();

// How many workers the server runs: half the cores this process may run on, at least one. The
// server listens on loopback only, so every byte it relays is also written or read by a process on
// the same machine, and those processes need cores too. A worker with more connections also finds
// more of them ready per wake-up, and wake-ups, not bytes, are what a relay pays most for.
unsigned DefaultWorkerCount();

// A connection and everything it starts stay on one context, so the data path shares nothing
// between threads.
class Workers {
 public:
  explicit Workers(unsigned count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The contexts in turn, for spreading new connections evenly.
  asio::io_context& Next();

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
};

}  // namespace helper

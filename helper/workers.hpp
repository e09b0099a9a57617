// The worker threads: one io_context each, running for the life of the process.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "helper/io.hpp"

namespace helper {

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

// Destinations on far hosts: listeners (made in the host's namespace) served by threads of the
// test, one per connection, each running a handler until it returns or the set is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"

namespace far {

class Destinations {
 public:
  // Handlers watch `stopping` and return soon after it turns true; at the end their connections
  // are shut down, so a handler blocked on one returns too.
  using Handler = std::function<void(test_support::Socket&, const std::atomic<bool>& stopping)>;

  Destinations() = default;
  ~Destinations();
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;

  // Accepts on listener until destroyed, each connection on a thread of its own.
  void Serve(test_support::Listener listener, Handler handler);
  int Accepted() const { return accepted_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::set<int> open_;  // descriptors of the connections being served
  std::vector<std::thread> sessions_;
  std::vector<std::thread> acceptors_;
};

// Sends text, then holds the connection until the peer ends it.
Destinations::Handler Greet(std::string text);

}  // namespace far

// A resolver of the test's own: inside a mount namespace of this process, the resolver's files are
// replaced, and a name server on the network's 127.0.0.1:53 reads every query and answers none.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Names go to the hosts file (`hosts`, lines as in /etc/hosts), then to the name server on
// 127.0.0.1, which the resolver gives up on after `timeoutSeconds`, once. Empty on success,
// else why it could not be done. Needs a network of the test's own for the name server.
std::string UsePrivateResolver(const std::string& hosts, int timeoutSeconds);

// A name server that takes every query, notes its name, and answers none.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool Bound() const { return bound_; }
  // The name of every query so far, in order of arrival (a lookup asks once per address family).
  std::vector<std::string> Queried() const;

 private:
  void Read();

  int fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> queried_;
  std::thread reader_;
};

}  // namespace test_support

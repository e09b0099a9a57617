// Far destinations for the process-level tests: hosts in network namespaces of the test's own,
// joined to the namespace the proxy runs in, with delay, jitter, loss, black holes and a real
// name server (built by tests/far/netbed.py), and this process's resolver files pointed at them.
// The proxy started after the network is built inherits both. The destructor takes it all down,
// whether the test passed or not.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/net.hpp"

namespace far {

using test_support::Bytes;
using test_support::Listener;
using test_support::Socket;
using namespace std::chrono_literals;

// The proxy's side of the network.
inline const std::string kHereV4 = "198.18.0.1";
inline const std::string kHereV6 = "fd00::1";

struct Host {
  std::string name = {};
  std::vector<std::string> addresses = {};  // in 198.18.0.0/16 or fd00::/64
  int delayMs = 0;                          // each way: the round trip is twice this
  int jitterMs = 0;
  double lossPercent = 0;   // each way
  bool nameServer = false;  // answers for Network::names on its first IPv4 address
};

// A name server's answer that never comes: the query is dropped.
inline constexpr int kNever = -1;

struct Name {
  std::string name;
  std::vector<std::string> addresses;  // in the order the resolver hands them out
  // How long the name server takes to answer the name's A and AAAA queries (on top of its path's
  // delay), or kNever. A layout that delays or drops any is served by a name server of the bed's
  // own instead of dnsmasq, which always answers both at once.
  int aAfterMs = 0;
  int aaaaAfterMs = 0;
};

struct Layout {
  std::vector<Host> hosts = {};
  std::vector<std::string> blackHoles = {};  // SYNs to these are dropped on the way
  std::vector<Name> names = {};
  std::string resolverOptions = "";  // the options line of resolv.conf, e.g. "timeout:2"
};

class Network {
 public:
  explicit Network(const Layout& layout);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Empty once everything is up, else what failed (and everything is down again).
  const std::string& Error() const { return error_; }
  // The bed's folder and name prefix (its namespaces are <prefix>-<host>, its link <prefix>).
  const std::string& State() const { return state_; }

  // A listener on address:port inside host's namespace.
  Listener ListenOn(const std::string& host, const std::string& address, std::uint16_t port) const;
  // The addresses the resolver gives a new process of this one for name, in its order.
  static std::vector<std::string> Resolve(const std::string& name);

 private:
  std::string Build(const Layout& layout);
  std::string OverlayResolverFiles(const Layout& layout);
  void TearDown();

  std::string error_;
  std::string state_;
  std::vector<std::string> mounted_;
  std::vector<std::string> files_;
};

// Milliseconds since start.
double MillisecondsSince(std::chrono::steady_clock::time_point start);

// Everything a shell command printed, and whether it succeeded.
std::pair<bool, std::string> RunCommand(const std::vector<std::string>& argv,
                                        const std::string& input = "");

}  // namespace far

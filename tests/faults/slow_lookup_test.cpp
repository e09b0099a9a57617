// Lookups that hang in the name service hold up no one else: inside a mount namespace of the
// test's own, the resolver's configuration points at a name server on this network's loopback
// that reads every query and never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_support.hpp"
#include "tests/support/server_process.hpp"

namespace {

using namespace faults;
using test_support::ServerProcess;
using Clock = std::chrono::steady_clock;

const char* const kHostName = "fault-test-destination.example";

// Bind-mounts a file with `content` over `target`; empty on success, else why not.
std::string Overlay(const std::string& target, const std::string& content) {
  char path[] = "/tmp/fault-overlay-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp: " + std::string(std::strerror(errno));
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  const bool mounted = written && ::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  const std::string why = mounted ? "" : "bind mount over " + target + ": " + std::strerror(errno);
  ::unlink(path);
  return why;
}

// This process's own view of /etc: private mounts, so nothing reaches the host's.
std::string PrivateResolverFiles() {
  if (::unshare(CLONE_NEWNS) != 0)
    return "unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making mounts private: " + std::string(std::strerror(errno));
  }
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
           {"/etc/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kHostName + "\n"},
           {"/etc/nsswitch.conf", "hosts: files dns\n"}}) {
    if (auto why = Overlay(file, content); !why.empty()) return why;
  }
  return "";
}

// A name server that takes every query and answers none.
class SilentNameServer {
 public:
  SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() { ::close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(SlowNameService, HangingLookupsDelayNeitherAnAddressNorANameFromTheHostsFile) {
  if (const char* shared = std::getenv("PROXY_SHARED_NETWORK");
      shared && std::string(shared) == "1") {
    GTEST_SKIP() << "needs a network of its own for its name server on 127.0.0.1:53";
  }
  if (const auto why = PrivateResolverFiles(); !why.empty()) {
    GTEST_SKIP() << "cannot give the server a resolver of its own: " << why;
  }
  SilentNameServer nameServer;
  if (!nameServer.Bound())
    GTEST_SKIP() << "cannot listen on 127.0.0.1:53: " << std::strerror(errno);
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady()) << server.ReadStderr();
  const Bytes greeting = test_support::RandomBytes(64, 9);
  Destination destination(greeting, 0);

  // Eight at least, and two for every worker thread, so that a lookup run on a worker would
  // hold up every one of them.
  const int hangingCount = std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<Socket> hanging;
  for (int i = 0; i < hangingCount; ++i) {
    Socket s = Negotiated(ServerProcess::Port());
    ASSERT_TRUE(s);
    const std::string name = "hangs-" + std::to_string(i) + ".example";
    ASSERT_TRUE(s.SendAll(test_support::NameRequest(1, name, destination.Port())));
    hanging.push_back(std::move(s));
  }
  std::this_thread::sleep_for(300ms);  // all are waiting on the name server by now

  const auto timed = [&](const Bytes& request) {
    const auto start = Clock::now();
    Socket s = Negotiated(ServerProcess::Port());
    EXPECT_TRUE(s && s.SendAll(request));
    const Bytes reply = test_support::ReceiveReply(s);
    EXPECT_TRUE(reply.size() == 10 && reply[1] == 0) << "no success reply";
    EXPECT_EQ(s.Receive(greeting.size()), greeting);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const double byAddress = timed(test_support::IPv4Request(1, "127.0.0.1", destination.Port()));
  const double byHostsFile = timed(test_support::NameRequest(1, kHostName, destination.Port()));
  EXPECT_LT(byAddress, 1000.0);
  EXPECT_LT(byHostsFile, 1000.0);

  // They are all still waiting: their lookups really do hang.
  for (const auto& s : hanging) EXPECT_TRUE(s.StaysQuiet(100ms)) << "a hanging lookup was answered";
  std::printf(
      "slow name service: with %d lookups hanging, an IPv4 CONNECT took %.1f ms and a "
      "hosts-file name %.1f ms\n",
      hangingCount, byAddress, byHostsFile);
}

}  // namespace

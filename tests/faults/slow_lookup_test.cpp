// Lookups that hang in the name service hold up no one else: inside a mount namespace of the
// test's own, the resolver's configuration points at a name server on this network's loopback
// that reads every query and never answers.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/connect/lookup.hpp"
#include "tests/faults/fault_support.hpp"
#include "tests/support/private_resolver.hpp"
#include "tests/support/server_process.hpp"

namespace {

using namespace faults;
using test_support::ServerProcess;
using Clock = std::chrono::steady_clock;

const char* const kHostName = "fault-test-destination.example";
const char* const kHostsFile = "127.0.0.1 localhost\n127.0.0.1 fault-test-destination.example\n";

// A sanitizer's own memory grows by design: the server of such a build is not held to a bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Gives the server a resolver of its own; empty on success, else why not.
std::string PrivateResolver(int timeoutSeconds) {
  if (const char* shared = std::getenv("PROXY_SHARED_NETWORK");
      shared && shared == std::string("1")) {
    return "needs a network of its own for its name server on 127.0.0.1:53";
  }
  return test_support::UsePrivateResolver(kHostsFile, timeoutSeconds);
}

int Threads(pid_t pid) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Milliseconds from a fresh client's greeting to the end of the destination's first bytes.
double TimedConnect(const Bytes& request, const Bytes& greeting) {
  const auto start = Clock::now();
  Socket s = Negotiated(ServerProcess::Port());
  EXPECT_TRUE(s && s.SendAll(request));
  const Bytes reply = test_support::ReceiveReply(s);
  EXPECT_TRUE(reply.size() == 10 && reply[1] == 0) << "no success reply";
  EXPECT_EQ(s.Receive(greeting.size()), greeting);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(SlowNameService, HangingLookupsDelayNeitherAnAddressNorANameFromTheHostsFile) {
  if (const auto why = PrivateResolver(30); !why.empty()) GTEST_FAIL() << why;
  test_support::SilentNameServer nameServer;
  if (!nameServer.Bound())
    GTEST_FAIL() << "cannot listen on 127.0.0.1:53: " << std::strerror(errno);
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

  const double byAddress =
      TimedConnect(test_support::IPv4Request(1, "127.0.0.1", destination.Port()), greeting);
  const double byHostsFile =
      TimedConnect(test_support::NameRequest(1, kHostName, destination.Port()), greeting);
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

// A flood of distinct names that all hang holds the lookup threads at their cap and the memory
// within bounds, and delays no IPv4 destination; once its clients have gone, their queued lookups
// are dropped, and a name resolves again as soon as the lookups already running give up.
TEST(SlowNameService, AFloodOfHangingNamesStaysBoundedAndEndsWithItsClients) {
  constexpr int kResolverTimeout = 3;  // seconds
  constexpr int kFlood = 5000;
  if (const auto why = PrivateResolver(kResolverTimeout); !why.empty()) GTEST_FAIL() << why;
  test_support::SilentNameServer nameServer;
  if (!nameServer.Bound())
    GTEST_FAIL() << "cannot listen on 127.0.0.1:53: " << std::strerror(errno);
  RaiseFileLimit();
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady()) << server.ReadStderr();
  const Bytes greeting = test_support::RandomBytes(64, 10);
  Destination destination(greeting, 0);
  const Bytes byAddress = test_support::IPv4Request(1, "127.0.0.1", destination.Port());
  // The workers start beside the listener: counted once their number holds still.
  int threadsBefore = Threads(server.Pid());
  for (int seen = -1; seen != threadsBefore; std::this_thread::sleep_for(100ms)) {
    seen = threadsBefore;
    threadsBefore = Threads(server.Pid());
  }
  const long residentBefore = ResidentKiB(server.Pid());

  std::vector<Socket> flood;
  double slowestByAddress = 0;
  int mostThreads = 0;
  for (int i = 0; i < kFlood; ++i) {
    Socket s = test_support::Connect("127.0.0.1", ServerProcess::Port());
    ASSERT_TRUE(s) << "client " << i;
    const auto name = "flood-" + std::to_string(i) + ".example";
    ASSERT_TRUE(s.SendAll(test_support::Concat(
        {test_support::kGreeting, test_support::NameRequest(1, name, destination.Port())})));
    flood.push_back(std::move(s));
    if (i % 1000 == 999) {
      slowestByAddress = std::max(slowestByAddress, TimedConnect(byAddress, greeting));
      mostThreads = std::max(mostThreads, Threads(server.Pid()));
    }
  }
  // The accept loop and the workers catch up with the last clients.
  const auto settled = Clock::now() + 2s;
  while (Threads(server.Pid()) < threadsBefore + static_cast<int>(helper::kLookupThreads) &&
         Clock::now() < settled) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  mostThreads = std::max(mostThreads, Threads(server.Pid()));
  slowestByAddress = std::max(slowestByAddress, TimedConnect(byAddress, greeting));
  const long residentGrowth = ResidentKiB(server.Pid()) - residentBefore;

  EXPECT_EQ(mostThreads, threadsBefore + static_cast<int>(helper::kLookupThreads))
      << "lookup threads beyond their cap, or short of it";
  // A CONNECT that waited for a lookup would take the resolver's whole timeout.
  EXPECT_LT(slowestByAddress, kResolverTimeout * 1000.0);
  if (!kSanitized) {
    EXPECT_LT(residentGrowth, 48 * 1024) << "KiB resident for the flood";
  }
  // The last client's lookup waits behind those running: it is neither refused nor answered.
  // (The first ones may have given up by now, if the flood took longer than the timeout.)
  EXPECT_EQ(flood.back().Receive(2), test_support::kAccepted);
  EXPECT_TRUE(flood.back().StaysQuiet(100ms)) << "a queued lookup was answered";

  flood.clear();
  const auto left = Clock::now();
  const double byHostsFile =
      TimedConnect(test_support::NameRequest(1, kHostName, destination.Port()), greeting);
  const double sinceLeft = std::chrono::duration<double, std::milli>(Clock::now() - left).count();
  EXPECT_LT(sinceLeft, (kResolverTimeout + 1) * 1000.0)
      << "the flood's queued lookups ran after its clients had gone";
  std::printf(
      "lookup flood: %d hanging names; threads %d -> %d (cap %zu); resident +%ld KiB; slowest "
      "IPv4 CONNECT %.1f ms; a hosts-file name %.0f ms after the clients left (its own lookup "
      "%.1f ms)\n",
      kFlood, threadsBefore, mostThreads, helper::kLookupThreads, residentGrowth, slowestByAddress,
      sinceLeft, byHostsFile);
}

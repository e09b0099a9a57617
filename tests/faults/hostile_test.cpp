// Hostile clients beside well-behaved ones: a thousand that connect and say nothing, and streams
// of garbage, cut-off greetings and requests and oversized name lengths, while fifty clients
// move data through the proxy. Every well-behaved transfer must complete intact.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/faults/fault_support.hpp"
#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace faults;
using test_support::Concat;
using test_support::kGreeting;
using test_support::RandomBytes;
using test_support::ServerProcess;

constexpr std::size_t kTransfer = 1 << 20;

// The hostile openings, by seed: garbage, cut-off greetings and requests, oversized names.
Bytes HostileOpening(std::uint32_t seed) {
  const Bytes noise = RandomBytes(1 + seed % 1500, seed);
  switch (seed % 6) {
    case 0:
      return noise;
    case 1:
      return {5, 3, 0};  // three methods announced, one sent
    case 2:
      return Concat({kGreeting, {5, 1, 0, 3, 10, 'a', 'b'}});  // name cut short
    case 3:
      return Concat({kGreeting, {5, 1, 0, 3, 255}, RandomBytes(20, seed)});  // oversized length
    case 4:
      return Concat({kGreeting, noise});
    default:
      return Concat({kGreeting, {5, 1, 0}});  // request header cut short
  }
}

// A well-behaved client: the destination echoes what it sends, which must come back whole.
bool Transfer(std::uint16_t destinationPort, std::uint32_t seed) {
  Socket s = Negotiated(ServerProcess::Port());
  if (!s || ConnectThrough(s, destinationPort) != 0) return false;
  const Bytes data = RandomBytes(kTransfer, seed);
  std::thread sender([&] { s.SendAll(data); });
  bool ended = false;
  const Bytes back = s.ReceiveToEnd(&ended, 60s);
  sender.join();
  return ended && back == data;
}

using Hostile = test_support::ProxyTest;

TEST_F(Hostile, WellBehavedTransfersCompleteIntactAmongHostileClients) {
  RaiseFileLimit();
  Destination echo({}, kTransfer);

  std::vector<Socket> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(ConnectToProxy());
    ASSERT_TRUE(idle.back());
  }
  // Hostile clients keep arriving while the transfers run; half stay open, half leave.
  std::atomic<bool> transfersDone{false};
  std::atomic<int> hostileSent{0};
  std::thread hostile([&] {
    std::vector<Socket> staying;
    for (std::uint32_t seed = 1; seed <= 600 && !transfersDone; ++seed) {
      Socket s = ConnectToProxy();
      if (s && s.SendAll(HostileOpening(seed))) ++hostileSent;
      if (seed % 2) staying.push_back(std::move(s));
    }
  });

  constexpr int kWellBehaved = 50;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kWellBehaved; ++i) {
    clients.emplace_back([&, i] { intact += Transfer(echo.Port(), 1000 + i); });
  }
  for (auto& t : clients) t.join();
  transfersDone = true;
  hostile.join();

  EXPECT_EQ(intact, kWellBehaved);
  EXPECT_FALSE(server_->WaitExit(10ms));
  std::printf(
      "hostile: %d of %d transfers of %zu bytes each way intact beside %zu idle and %d "
      "hostile clients\n",
      intact.load(), kWellBehaved, kTransfer, idle.size(), hostileSent.load());
}

}  // namespace

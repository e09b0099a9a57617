// Descriptor exhaustion: the server limited to 64 open files and 200 clients arriving at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_support.hpp"
#include "tests/support/server_process.hpp"

namespace {

using namespace faults;
using test_support::ServerProcess;

const char* const kAcceptFailed = "连接失败";

// The server raises its soft limit to the hard one at start, so both are lowered.
void LimitServerTo64Files() {
  const char* command = std::getenv("PROXY_COMMAND");
  const std::string program = command && *command ? command : FAULTS_DEFAULT_PROGRAM;
  ::setenv("PROXY_COMMAND", ("prlimit --nofile=64:64 " + program).c_str(), 1);
}

TEST(DescriptorExhaustion, BacksOffWithoutExitingAndServesAgainOnceClientsLeave) {
  RaiseFileLimit();
  const Bytes payload = test_support::RandomBytes(4096, 11);
  const Bytes upload = test_support::RandomBytes(64 * 1024, 12);
  Destination destination(payload, upload.size(), /*hold=*/true);
  LimitServerTo64Files();
  ServerProcess server;
  ASSERT_TRUE(server.WaitReady()) << server.ReadStderr();

  // Sessions that relay before the descriptors run out and go on relaying while they are out.
  // Two, since each holds four of the few descriptors left beside a worker per core: its two
  // sockets and the pipe its thread keeps.
  constexpr int kRelayed = 2;
  std::vector<Socket> relayed;
  for (int i = 0; i < kRelayed; ++i) {
    relayed.push_back(Negotiated(ServerProcess::Port()));
    ASSERT_EQ(ConnectThrough(relayed.back(), destination.Port()), 0);
  }
  // Clients that connect and say nothing hold their descriptors; those beyond the limit wait in
  // the listener's queue, and every attempt to accept one fails.
  constexpr int kClients = 200;
  std::vector<Socket> clients(kClients);
  for (auto& c : clients) {
    c = test_support::Connect("127.0.0.1", ServerProcess::Port());
    ASSERT_TRUE(c) << "client " << &c - clients.data() << ": " << std::strerror(errno) << "\n"
                   << server.ReadStderr();
  }

  // Once the pause between attempts has grown to its longest (a second), count over 5 s.
  std::this_thread::sleep_for(3s);
  const int before = Occurrences(server.ReadStderr(50ms), kAcceptFailed);
  std::this_thread::sleep_for(5s);
  const int window = Occurrences(server.ReadStderr(50ms), kAcceptFailed) - before;
  const Descriptors exhausted = CountDescriptors(server.Pid());
  EXPECT_GE(before, 1) << "the descriptors never ran out";
  EXPECT_GE(window, 3) << "accepting stopped being retried";
  EXPECT_LE(window, 7) << "the back-off does not bound the failures";

  // Still out of descriptors: the relayed sessions carry an upload and its echo.
  for (const auto& r : relayed) EXPECT_TRUE(r.SendAll(upload));
  destination.Release();
  int intact = 0;
  const Bytes expected = test_support::Concat({payload, upload});
  for (const auto& r : relayed) {
    bool ended = false;
    intact += r.ReceiveToEnd(&ended, 20s) == expected && ended;
  }
  EXPECT_EQ(intact, kRelayed);
  EXPECT_FALSE(server.WaitExit(10ms));

  // The silent clients leave; a new client is served normally.
  clients.clear();
  Socket fresh = Negotiated(ServerProcess::Port());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ConnectThrough(fresh, destination.Port()), 0);
  EXPECT_TRUE(fresh.SendAll(upload));
  EXPECT_EQ(fresh.ReceiveToEnd(nullptr, 10s), expected);
  EXPECT_FALSE(server.WaitExit(10ms));

  std::printf(
      "exhaustion: %d accept failures in the first 3 s, %d in the next 5 s; %d "
      "descriptors open while exhausted; %d of %d relayed sessions intact\n",
      before, window, exhausted.total, intact, kRelayed);
}

}  // namespace

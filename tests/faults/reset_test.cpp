// Peers that reset their connection in the middle of a transfer: a client during a download and
// a destination during an upload. Each ends only its own session, closes the other side of it and
// leaves no descriptor behind, while another client's session goes on intact.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/faults/fault_support.hpp"
#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace faults;
using test_support::Listener;
using test_support::ServerProcess;

constexpr std::size_t kMiB = 1 << 20;

// Sends chunks until a send fails or `limit` bytes have gone; true when the peer closed or
// reset the connection (a send that stays blocked for 20 s is no such failure).
bool SendUntilClosed(const Socket& s, std::size_t limit) {
  const timeval patience{20, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const Bytes chunk = test_support::RandomBytes(64 * 1024, 3);
  for (std::size_t sent = 0; sent < limit; sent += chunk.size()) {
    if (!s.SendAll(chunk)) return errno == EPIPE || errno == ECONNRESET;
  }
  return false;
}

using Resets = test_support::ProxyTest;

TEST_F(Resets, EndOnlyTheirOwnSessionCloseItsOtherSideAndLeakNothing) {
  // A bystander whose session is open across both resets and completes afterwards.
  const Bytes greeting = test_support::RandomBytes(1000, 4);
  const Bytes upload = test_support::RandomBytes(2 * kMiB, 5);
  Destination echo(greeting, upload.size());
  Socket bystander = test_support::Negotiated(ServerProcess::Port());
  ASSERT_EQ(ConnectThrough(bystander, echo.Port()), 0);
  ASSERT_EQ(bystander.Receive(greeting.size()), greeting);
  const Descriptors before = CountDescriptors(server_->Pid());

  // The client resets in the middle of a large download.
  Listener downloads("127.0.0.1");
  std::atomic<bool> downloadCut{false};
  std::thread sender([&] {
    Socket d = downloads.Accept();
    downloadCut = SendUntilClosed(d, 1024 * kMiB);
  });
  {
    Socket client = test_support::Negotiated(ServerProcess::Port());
    ASSERT_EQ(ConnectThrough(client, downloads.Port()), 0);
    ASSERT_EQ(client.Receive(kMiB).size(), kMiB);
    client.Reset();
  }
  sender.join();
  EXPECT_TRUE(downloadCut) << "the destination was never closed";

  // The destination resets in the middle of a large upload.
  Listener uploads("127.0.0.1");
  std::thread receiver([&] {
    Socket d = uploads.Accept();
    d.Receive(kMiB);
    d.Reset();
  });
  Socket client = test_support::Negotiated(ServerProcess::Port());
  ASSERT_EQ(ConnectThrough(client, uploads.Port()), 0);
  const bool uploadCut = SendUntilClosed(client, 1024 * kMiB);
  receiver.join();
  EXPECT_TRUE(uploadCut) << "the client was never closed";
  client.Close();

  // The bystander's upload comes back whole, then its destination ends the session.
  std::thread pump([&] { bystander.SendAll(upload); });
  bool ended = false;
  const Bytes back = bystander.ReceiveToEnd(&ended, 20s);
  pump.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(back == upload) << back.size() << " of " << upload.size() << " bytes";
  bystander.Close();

  // Back to the descriptors held before the resets, less the bystander's two sockets; pipes
  // only up to what the per-thread pools keep.
  const Descriptors after = test_support::SettleToSockets(server_->Pid(), before.sockets - 2);
  EXPECT_EQ(after.sockets, before.sockets - 2);
  EXPECT_LE(after.pipes,
            before.pipes + 2 * 4 * static_cast<int>(std::thread::hardware_concurrency()));
  std::printf(
      "resets: server descriptors %d (%d sockets, %d pipe ends) with the bystander open, "
      "%d (%d sockets, %d pipe ends) after\n",
      before.total, before.sockets, before.pipes, after.total, after.sockets, after.pipes);
}

// The soft limit only: lowering the hard limit could not be undone without privileges.
bool SetSoftFileLimit(pid_t pid, int limit) {
  rlimit limits{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limits) != 0) return false;
  limits.rlim_cur = limit < 0 ? limits.rlim_max : static_cast<rlim_t>(limit);
  return ::prlimit(pid, RLIMIT_NOFILE, &limits, nullptr) == 0;
}

// Leaves the process exactly `free` descriptors: its open-file limit is set just above the lowest
// `free` numbers it has not used. False when the limit cannot be set.
bool LeaveDescriptors(pid_t pid, int free) {
  std::set<int> used;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  int limit = 0;
  for (int left = free; left > 0; ++limit) {
    if (!used.count(limit)) --left;
  }
  return SetSoftFileLimit(pid, limit);
}

// With no descriptors left for a pipe the relay moves its bytes through a buffer. A destination
// that resets while the client uploads ends the relay at once there too, also when the write of
// the client's bytes meets the reset first: the client's connection is closed, and its upload
// fails, instead of being drained as after a clean end of the destination's stream. Rounds,
// since which direction meets the reset first is a matter of timing.
TEST_F(Resets, DestinationResetEndsTheRelayAtOnceThroughABuffer) {
  Listener uploads("127.0.0.1");
  const Bytes chunk = test_support::RandomBytes(64 * 1024, 6);
  int drained = 0;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(SetSoftFileLimit(server_->Pid(), -1)) << std::strerror(errno);
    test_support::SettleToSockets(server_->Pid(), 1);
    // The client's socket and the outbound one.
    ASSERT_TRUE(LeaveDescriptors(server_->Pid(), 2)) << std::strerror(errno);
    Socket client = test_support::Negotiated(ServerProcess::Port());
    ASSERT_EQ(ConnectThrough(client, uploads.Port()), 0);
    Socket destination = uploads.Accept();
    ASSERT_TRUE(destination);
    const timeval patience{5, 0};  // a proxy that stops reading fails the round, never hangs it
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    std::atomic<bool> failed{false}, stop{false};
    std::thread upload([&] {
      while (!stop && client.SendAll(chunk)) {
      }
      failed = !stop;
    });
    // It reads on until its reset, so that the relay's writes to it do not wait.
    const auto resetAt = std::chrono::steady_clock::now() + 50ms;
    std::uint8_t sink[64 * 1024];
    while (std::chrono::steady_clock::now() < resetAt) {
      ::recv(destination.fd(), sink, sizeof sink, MSG_DONTWAIT);
    }
    destination.Reset();
    for (int wait = 0; wait < 300 && !failed; ++wait) std::this_thread::sleep_for(10ms);
    drained += !failed;
    stop = true;
    ::shutdown(client.fd(), SHUT_RDWR);  // wakes an upload still under way
    upload.join();
  }
  EXPECT_EQ(drained, 0) << "rounds in which the client's upload went on after the reset";
}

}  // namespace

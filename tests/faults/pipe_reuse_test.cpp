// A worker's pooled pipes carry no client's bytes into another connection: a pipe that may still
// hold bytes when its direction fails is dropped, never pooled. The server runs on one core, so
// one worker serves both connections and the second takes what the first left in the pool.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <thread>

#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

constexpr std::size_t kMiB = 1 << 20;

class PipeReuse : public RelayTest {
 protected:
  void SetUp() override {
    cpu_set_t saved, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    // The server inherits the one core, and with it a single worker.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    RelayTest::SetUp();
    ::sched_setaffinity(0, sizeof saved, &saved);
  }
};

TEST_F(PipeReuse, BytesLeftInAPipeByAFailedDirectionNeverReachTheNextConnection) {
  // The destination sends more than the client's side can take while the client reads nothing,
  // so the worker's pipe holds bytes when the client resets.
  Connect();
  const timeval patience{10, 0};  // a proxy that never closes the outbound side fails, never hangs
  ::setsockopt(destination_.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::thread flood([this] { destination_.SendAll(RandomBytes(16 * kMiB, 31)); });
  std::this_thread::sleep_for(300ms);
  client_.Reset();
  flood.join();
  destination_.Close();

  // The next connection on the same worker receives its own bytes, and only those.
  Connect();
  const Bytes own = RandomBytes(kMiB, 32);
  std::thread send([&] {
    destination_.SendAll(own);
    destination_.Close();
  });
  bool ended = false;
  const Bytes got = client_.ReceiveToEnd(&ended);
  send.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), own.size());
  EXPECT_TRUE(got == own) << "another connection's bytes arrived";
}

}  // namespace

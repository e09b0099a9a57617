// The two-way relay against the running program.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

using Relay = RelayTest;

TEST_F(Relay, BytesSentRightBehindTheRequestReachTheDestinationFirst) {
  const Bytes early{'G', 'E', 'T', 0, 0xff, '\n'};
  Connect(early);
  EXPECT_EQ(destination_.Receive(early.size()), early);
  ASSERT_TRUE(client_.SendAll(Bytes{1, 2, 3}));
  EXPECT_EQ(destination_.Receive(3), (Bytes{1, 2, 3}));
}

TEST_F(Relay, DestinationThatSpeaksFirstReachesTheClient) {
  Connect();
  const Bytes banner{'S', 'S', 'H', '-', '2', 0, '\r', '\n'};
  ASSERT_TRUE(destination_.SendAll(banner));
  EXPECT_EQ(client_.Receive(banner.size()), banner);
}

TEST_F(Relay, DestinationClosingEndsTheRelayAfterItsLastBytes) {
  Connect();
  const Bytes last = RandomBytes(100000, 3);
  ASSERT_TRUE(destination_.SendAll(last));
  destination_.Close();
  bool ended = false;
  EXPECT_TRUE(client_.ReceiveToEnd(&ended) == last);
  EXPECT_TRUE(ended);
}

TEST_F(Relay, ClientHalfCloseKeepsTheOtherDirectionFlowingAndIsNotPassedOn) {
  Connect();
  ASSERT_TRUE(client_.SendAll(Bytes{9, 9}));
  client_.ShutdownWrite();
  EXPECT_EQ(destination_.Receive(2), (Bytes{9, 9}));
  EXPECT_TRUE(destination_.StaysQuiet(300ms));  // no end of stream from the proxy

  const Bytes later = RandomBytes(300000, 4);
  ASSERT_TRUE(destination_.SendAll(later));
  EXPECT_TRUE(client_.Receive(later.size()) == later);
  destination_.Close();
  EXPECT_TRUE(client_.SeesEnd());
}

TEST_F(Relay, EightMebibytesOfRandomBytesEachWayArriveIntact) {
  Connect();
  const Bytes up = RandomBytes(8 << 20, 5), down = RandomBytes(8 << 20, 6);
  std::thread upload([&] { client_.SendAll(up); });
  std::thread download([&] { destination_.SendAll(down); });
  const Bytes atDestination = destination_.Receive(up.size(), 60s);
  const Bytes atClient = client_.Receive(down.size(), 60s);
  upload.join();
  download.join();
  EXPECT_EQ(atDestination.size(), up.size());
  EXPECT_TRUE(atDestination == up);
  EXPECT_EQ(atClient.size(), down.size());
  EXPECT_TRUE(atClient == down);
}

// Writes to a client that has gone fail; they must not take the process down with a signal.
// The reset is seen first by the idle client-to-destination direction, so the next write meets a
// connection that is already closed.
TEST_F(Relay, ClientThatResetsEndsOnlyItsOwnRelay) {
  Connect();
  client_.Reset();
  std::this_thread::sleep_for(100ms);
  const Bytes chunk = RandomBytes(64 << 10, 7);
  for (int i = 0; i < 4 && destination_.SendAll(chunk); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(destination_.SeesEnd());

  Connect();
  ASSERT_TRUE(destination_.SendAll(Bytes{1}));
  EXPECT_EQ(client_.Receive(1), Bytes{1});
}

}  // namespace

/*
 * Feeds PollPolicy runs of move sizes and checks that its answer follows recent moves, not the
 * whole history.
 */
#include "helper/workers.hpp"

#include <gtest/gtest.h>

namespace {

void MoveMany(helper::PollPolicy& policy, std::size_t bytes, int times) {
  for (int i = 0; i < times; ++i) policy.Moved(bytes);
}

TEST(PollPolicy, PollsForSmallExchangesAndNotForBulkData) {
  helper::PollPolicy policy;
  EXPECT_TRUE(policy.PollsBeforeSleep()) << "a thread that has moved nothing yet";
  MoveMany(policy, 64, 100);
  EXPECT_TRUE(policy.PollsBeforeSleep()) << "request and answer sized moves";
  MoveMany(policy, 80 * 1024, 20);
  EXPECT_FALSE(policy.PollsBeforeSleep()) << "bulk moves";
  // Averaged over all 160 moves the size is still 10,296 bytes, so 40 small moves must outweigh
  // the older bulk ones.
  MoveMany(policy, 64, 40);
  EXPECT_TRUE(policy.PollsBeforeSleep()) << "small moves again after bulk";
}

TEST(PollPolicy, OneLargeMoveAmongSmallOnesIsForgottenSoon) {
  helper::PollPolicy policy;
  MoveMany(policy, 512, 50);
  // This single move exceeds the 35,840 bytes of all 70 small ones together.
  policy.Moved(256 * 1024);
  MoveMany(policy, 512, 20);
  EXPECT_TRUE(policy.PollsBeforeSleep());
}

}  // namespace

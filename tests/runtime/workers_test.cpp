#include "helper/runtime/workers.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <vector>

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
  MoveMany(policy, 64, 40);
  EXPECT_TRUE(policy.PollsBeforeSleep()) << "small moves again after bulk";
}

TEST(PollPolicy, OneLargeMoveAmongSmallOnesIsForgottenSoon) {
  helper::PollPolicy policy;
  MoveMany(policy, 512, 50);
  policy.Moved(256 * 1024);
  MoveMany(policy, 512, 20);
  EXPECT_TRUE(policy.PollsBeforeSleep());
}

// Polls that find nothing in their window (sessions that open and close) stop the polling, but
// for one idle time in eight, which lets polls that find events again bring it back.
TEST(PollPolicy, PollsWhileMostPollsFindAnEventAndTriesNowAndThenOtherwise) {
  helper::PollPolicy policy;
  EXPECT_TRUE(policy.PollsNow()) << "a thread that has polled nothing yet";
  for (int i = 0; i < 20; ++i) policy.Polled(false);
  int polls = 0;
  for (int i = 0; i < 64; ++i) polls += policy.PollsNow() ? 1 : 0;
  EXPECT_EQ(polls, 8) << "after polls that found nothing";
  for (int i = 0; i < 10; ++i) policy.Polled(true);
  EXPECT_TRUE(policy.PollsNow()) << "after polls that found events again";
  MoveMany(policy, 80 * 1024, 20);
  EXPECT_FALSE(policy.PollsNow()) << "bulk moves, whatever the polls found";
}

}  // namespace

// The count follows the cores the process may run on, not all the machine has: half of them, but
// two where that would leave a single worker beside other processes.
TEST(DefaultWorkerCount, IsHalfTheAllowedCoresButTwoOnTwoOrThree) {
  constexpr std::pair<std::size_t, unsigned> kExpected[] = {{1, 1}, {2, 2}, {3, 2},
                                                            {4, 2}, {6, 3}, {8, 4}};
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) cores.push_back(cpu);
  }
  for (const auto& [allowed, expected] : kExpected) {
    if (allowed > cores.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cores[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(helper::DefaultWorkerCount(), expected) << allowed << " cores allowed";
  }
  ::sched_setaffinity(0, sizeof saved, &saved);
}

TEST(Workers, GiveANewConnectionToTheWorkerWithFewest) {
  helper::Workers workers(3);
  auto first = workers.Claim();
  auto second = workers.Claim();
  auto third = workers.Claim();
  EXPECT_NE(&first.Context(), &second.Context());
  EXPECT_NE(&second.Context(), &third.Context());
  EXPECT_NE(&first.Context(), &third.Context());

  asio::io_context* freed = &second.Context();
  { auto ended = std::move(second); }
  auto fourth = workers.Claim();
  EXPECT_EQ(&fourth.Context(), freed) << "the only worker with no connection";

  // All equal again (one each): the next in turn after the last choice, not the first again.
  auto fifth = workers.Claim();
  EXPECT_EQ(&fifth.Context(), &third.Context());
}

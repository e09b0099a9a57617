// The connect race over answers that come per family at times of the test's choosing, in a
// network of the test's own with black holes in it.
#include "helper/connect/race.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "tests/support/net.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process_view.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using helper::Family;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, helper::Executor>;

constexpr int kNever = -1;

enum class Kind { Open4, Open6, Hole4, Hole6 };

// One family's answer: when it comes (kNever: it does not), and its addresses (none: it fails).
struct Arrival {
  Family family;
  int atMs;
  std::vector<Kind> addresses;
};

struct Case {
  const char* name;
  std::vector<Arrival> arrivals;
  std::optional<Family> winner;  // the family of the connection made; none: the race fails
  double atLeastMs, belowMs;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

int OpenSockets() {
  return test_support::CountDescriptors(::getpid()).sockets;
}

class Racing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = test_support::EnterPrivateNetwork();
    if (why_.empty()) why_ = test_support::MakeBlackHoles();
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_FAIL() << "no network with black holes: " << why_;
  }

  helper::Endpoints Addresses(const std::vector<Kind>& kinds) {
    helper::Endpoints endpoints;
    for (Kind kind : kinds) {
      const std::string n = std::to_string(hole_++);
      switch (kind) {
        case Kind::Open4:
          endpoints.emplace_back(asio::ip::make_address("127.0.0.1"), open4_.Port());
          break;
        case Kind::Open6:
          endpoints.emplace_back(asio::ip::make_address("::1"), open6_.Port());
          break;
        case Kind::Hole4:
          endpoints.emplace_back(asio::ip::make_address("198.18.0." + n), 80);
          break;
        case Kind::Hole6:
          endpoints.emplace_back(asio::ip::make_address("fd00::" + n), 80);
          break;
      }
    }
    return endpoints;
  }

  // Answers for the race at the arrival's time, as a lookup does; a cancelled wait answers
  // operation_aborted, as a cancelled lookup does.
  void Schedule(helper::Race race, const Arrival& arrival) {
    auto timer = std::make_shared<Timer>(context_.get_executor());
    timer->expires_after(arrival.atMs == kNever ? 1h : std::chrono::milliseconds(arrival.atMs));
    const auto slot = race.Awaiting(arrival.family);
    timer->async_wait(asio::bind_cancellation_slot(
        slot, [race, timer, family = arrival.family,
               endpoints = Addresses(arrival.addresses)](std::error_code ec) mutable {
          if (ec) return race.Answer(family, {{}, ec});
          if (endpoints.empty()) return race.Answer(family, {{}, asio::error::host_not_found});
          race.Answer(family, {std::move(endpoints), {}});
        }));
  }

  static inline std::string why_;
  test_support::Listener open4_{"127.0.0.1"};
  test_support::Listener open6_{"::1"};
  int hole_ = 2;
  asio::io_context context_;
};

class Arrivals : public Racing, public ::testing::WithParamInterface<Case> {};

// The first attempt waits for the IPv6 answer only as long as the resolution delay after the
// IPv4 one; answers that come later join the attempts in their place in the order; an answer
// that never comes delays nothing and is no longer waited for once the race has ended.
TEST_P(Arrivals, StartWhenTheirTimeHasCome) {
  const int before = OpenSockets();
  helper::Race race(context_.get_executor(), Family::IPv6);
  for (const Arrival& arrival : GetParam().arrivals) Schedule(race, arrival);
  helper::Stop stop;
  const auto start = Clock::now();
  std::optional<helper::Result<helper::Connection>> result;
  double ms = 0;
  asio::co_spawn(
      context_,
      [&]() -> helper::Task<void> {
        result = co_await race.Run(stop);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      },
      asio::detached);
  const auto end = Clock::now() + 3s;
  while (!result && Clock::now() < end) context_.run_one_until(end);
  ASSERT_TRUE(result) << "no result within 3 s";

  const auto& [conn, ec] = *result;
  EXPECT_GE(ms, GetParam().atLeastMs);
  EXPECT_LT(ms, GetParam().belowMs);
  if (!GetParam().winner) {
    EXPECT_EQ(ec, asio::error::host_not_found) << ec.message();
  } else {
    ASSERT_FALSE(ec) << ec.message();
    const bool six = *GetParam().winner == Family::IPv6;
    EXPECT_EQ(conn.remote_endpoint().address().is_v6(), six) << conn.remote_endpoint();
    EXPECT_TRUE((six ? open6_ : open4_).Accept(1s));
  }
  EXPECT_EQ(OpenSockets() - before, GetParam().winner ? 1 : 0) << "an attempt that lost is open";
  context_.run_for(200ms);
  EXPECT_TRUE(context_.stopped()) << "an answer is still waited for after the race ended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arrivals,
    ::testing::Values(
        Case{"ipv6_answer_starts_at_once",
             {{Family::IPv6, 0, {Kind::Open6}}, {Family::IPv4, kNever, {Kind::Open4}}},
             Family::IPv6,
             0,
             40},
        Case{"ipv4_answer_waits_the_resolution_delay",
             {{Family::IPv4, 0, {Kind::Open4}}, {Family::IPv6, kNever, {Kind::Open6}}},
             Family::IPv4,
             48,
             200},
        Case{"ipv6_within_the_delay_goes_first",
             {{Family::IPv4, 0, {Kind::Open4}}, {Family::IPv6, 20, {Kind::Open6}}},
             Family::IPv6,
             18,
             48},
        Case{"failed_ipv6_starts_ipv4_at_once",
             {{Family::IPv4, 0, {Kind::Open4}}, {Family::IPv6, 10, {}}},
             Family::IPv4,
             8,
             45},
        // IPv4's first address at 50 ms, IPv6's at 300 ms: before IPv4's second.
        Case{"late_ipv6_comes_next",
             {{Family::IPv4, 0, {Kind::Hole4, Kind::Hole4, Kind::Open4}},
              {Family::IPv6, 100, {Kind::Open6}}},
             Family::IPv6,
             290,
             500},
        // IPv6's first two at 0 and 250 ms; IPv4's first takes the third turn, at 500 ms.
        Case{"late_ipv4_comes_before_the_rest_of_ipv6",
             {{Family::IPv6, 0, {Kind::Hole6, Kind::Hole6, Kind::Hole6}},
              {Family::IPv4, 300, {Kind::Open4}}},
             Family::IPv4,
             490,
             700},
        // Every address has its attempt by the time IPv6 answers: its own starts at once.
        Case{"late_answer_after_the_last_delay_starts_at_once",
             {{Family::IPv4, 0, {Kind::Hole4}}, {Family::IPv6, 400, {Kind::Open6}}},
             Family::IPv6,
             395,
             550},
        Case{"both_fail", {{Family::IPv6, 0, {}}, {Family::IPv4, 30, {}}}, std::nullopt, 28, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop ends the race while it waits for both answers, and no answer is waited for after.
TEST_F(Racing, AStopEndsTheWaitForAnswers) {
  helper::Race race(context_.get_executor(), Family::IPv6);
  Schedule(race, {Family::IPv6, kNever, {Kind::Open6}});
  Schedule(race, {Family::IPv4, kNever, {Kind::Open4}});
  helper::Stop stop;
  std::optional<std::error_code> ended;
  asio::co_spawn(
      context_, [&]() -> helper::Task<void> { ended = (co_await race.Run(stop)).second; },
      asio::detached);
  context_.run_for(100ms);
  ASSERT_FALSE(ended);
  stop.Request();
  context_.run_for(200ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, asio::error::operation_aborted);
  EXPECT_TRUE(context_.stopped()) << "an answer is still waited for after the race ended";
}

}  // namespace

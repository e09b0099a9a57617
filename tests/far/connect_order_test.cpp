// A name's addresses as the platform orders them, some dead: the first address that answers wins,
// without waiting for the system's connect timeout on those before it, and without cutting short
// one that is only slow.
#include <cstdio>

#include "tests/far/far_test.hpp"

namespace far {
namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kName = "order.far.test";

// The near host's addresses and what each does with a SYN, and a host 600 ms away that answers.
const std::string kAnswers = "198.18.0.2", kRefuses = "198.18.0.6";
const std::string kBlackHoleA = "198.18.0.4", kBlackHoleB = "198.18.0.5", kBlackHoleV6 = "fd00::2";
const std::string kSlow = "198.18.1.2";

struct OrderCase {
  const char* label;
  std::vector<std::string> order;  // the platform's order
  double atLeastMs, underMs;       // when the success reply arrives
  std::string winner;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.label;
}

Layout OrderLayout(const OrderCase& c) {
  return Layout{
      .hosts = {{.name = "near",
                 .addresses = {kAnswers, kRefuses, kBlackHoleA, kBlackHoleB, kBlackHoleV6}},
                {.name = "slow", .addresses = {kSlow}, .delayMs = 300},
                {.name = "dns", .addresses = {"198.18.0.53"}, .nameServer = true}},
      .blackHoles = {kBlackHoleA, kBlackHoleB, kBlackHoleV6},
      .names = {{kName, c.order}}};
}

class ConnectOrder : public FarTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  Layout NetworkLayout() const override { return OrderLayout(GetParam()); }
};

TEST_P(ConnectOrder, FirstAddressThatAnswersWins) {
  const OrderCase& c = GetParam();
  ASSERT_EQ(Network::Resolve(kName), c.order) << "the resolver does not give the case's order";
  Served().Serve(network_->ListenOn("near", kAnswers, kPort), Greet(kAnswers));
  Served().Serve(network_->ListenOn("slow", kSlow, kPort), Greet(kSlow));

  Socket client = Negotiated();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.SendAll(test_support::NameRequest(1, kName, kPort)));
  const Bytes reply = ReplyWithin(client, std::chrono::milliseconds(int(c.underMs) + 2000));
  const double ms = MillisecondsSince(start);
  std::printf("%s: reply after %.0f ms\n", c.label, ms);

  ASSERT_EQ(reply.size(), 10u) << "no success reply within " << c.underMs + 2000 << " ms";
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.begin() + 8), (Bytes{0x01, 198, 18, 0, 1}))
      << "the reply carries the winning connection's local address";
  EXPECT_GE(ms, c.atLeastMs);
  EXPECT_LT(ms, c.underMs);
  const Bytes greeting = client.Receive(c.winner.size());
  EXPECT_EQ(std::string(greeting.begin(), greeting.end()), c.winner);
}

// The next attempt starts 250 ms after the one before it, or as soon as that one fails.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ConnectOrder,
    ::testing::Values(
        OrderCase{"BlackHoledIPv6ThenIPv4", {kBlackHoleV6, kAnswers}, 250, 1000, kAnswers},
        OrderCase{"RefusedThenAnswering", {kRefuses, kAnswers}, 0, 200, kAnswers},
        OrderCase{"TwoBlackHolesThenAnswering",
                  {kBlackHoleA, kBlackHoleB, kAnswers},
                  500,
                  1000,
                  kAnswers},
        OrderCase{"SlowFirstIsNotCutShort", {kSlow, kRefuses}, 600, 1500, kSlow}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace far

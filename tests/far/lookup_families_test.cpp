// A name server that answers one address family late or never, as some home routers' forwarders
// do: the other family's addresses are connected without waiting for the resolver to give up, and
// when both answer within the resolution delay IPv6 goes first, whatever the system's preference
// between the families.
#include <arpa/inet.h>

#include <cstdio>

#include "tests/far/far_test.hpp"

namespace far {
namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kName = "families.far.test";
const std::string kV4 = "198.18.0.2", kV6 = "fd00::2";
// The resolver gives up on an unanswered query after this, and asks twice.
constexpr int kResolverTimeoutMs = 2000;
constexpr double kFast = kResolverTimeoutMs / 2.0;

struct FamilyCase {
  const char* label;
  std::vector<std::string> order;  // the system's preference (gai.conf)
  int aAfterMs, aaaaAfterMs;       // when the name server answers each query, or kNever
  std::string winner;              // empty: no address, a failure reply
  double underMs;                  // the reply comes before this
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << c.label;
}

// The success reply's bound address: the proxy's own on the winner's side of the network.
Bytes BoundAddress(const std::string& winner) {
  const bool v6 = winner.find(':') != std::string::npos;
  Bytes address(v6 ? 16 : 4);
  ::inet_pton(v6 ? AF_INET6 : AF_INET, (v6 ? kHereV6 : kHereV4).c_str(), address.data());
  address.insert(address.begin(), v6 ? 0x04 : 0x01);
  return address;
}

class LookupFamilies : public FarTest, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  Layout NetworkLayout() const override {
    const FamilyCase& c = GetParam();
    return {
        .hosts = {{.name = "near", .addresses = {kV4, kV6}},
                  {.name = "dns", .addresses = {"198.18.0.53"}, .nameServer = true}},
        .names = {{.name = kName,
                   .addresses = c.order,
                   .aAfterMs = c.aAfterMs,
                   .aaaaAfterMs = c.aaaaAfterMs}},
        .resolverOptions = "timeout:" + std::to_string(kResolverTimeoutMs / 1000) + " attempts:2"};
  }
};

TEST_P(LookupFamilies, AFamilyThatAnswersLateOrNeverDelaysNothing) {
  const FamilyCase& c = GetParam();
  Served().Serve(network_->ListenOn("near", kV4, kPort), Greet(kV4));
  Served().Serve(network_->ListenOn("near", kV6, kPort), Greet(kV6));

  Socket client = Negotiated();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.SendAll(test_support::NameRequest(1, kName, kPort)));
  // Long enough for the resolver to give up on both families: a slow reply is measured, not cut.
  const Bytes reply = ReplyWithin(client, 15s);
  const double ms = MillisecondsSince(start);
  std::printf("%s: reply %d after %.0f ms\n", c.label, reply.size() > 1 ? reply[1] : -1, ms);

  ASSERT_GE(reply.size(), 2u) << "no reply within 15 s";
  if (c.winner.empty()) {
    EXPECT_EQ(reply[1], 5) << "a name without addresses";
    return;
  }
  ASSERT_EQ(reply[1], 0) << "no success reply";
  EXPECT_LT(ms, c.underMs) << "the reply waited for the family that answers late or never";
  EXPECT_EQ(Bytes(reply.begin() + 3, reply.end() - 2), BoundAddress(c.winner))
      << "connected over the other family";
  const Bytes greeting = client.Receive(c.winner.size());
  EXPECT_EQ(std::string(greeting.begin(), greeting.end()), c.winner);
}

// Connecting starts when the IPv6 answer arrives, or 50 ms after the IPv4 answer if it has not.
INSTANTIATE_TEST_SUITE_P(
    Answers, LookupFamilies,
    ::testing::Values(FamilyCase{"AaaaNeverAnswered", {kV6, kV4}, 0, kNever, kV4, kFast},
                      FamilyCase{"ANeverAnswered", {kV4, kV6}, kNever, 0, kV6, kFast},
                      FamilyCase{"BothAtOnceIPv6First", {kV4, kV6}, 0, 0, kV6, kFast},
                      FamilyCase{"AaaaSoonAfterAStillFirst", {kV4, kV6}, 0, 10, kV6, kFast},
                      FamilyCase{"AaaaLateIPv4GoesAhead", {kV6, kV4}, 0, 300, kV4, 300},
                      FamilyCase{"NeitherAnswered", {kV4, kV6}, kNever, kNever, "", 0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace far

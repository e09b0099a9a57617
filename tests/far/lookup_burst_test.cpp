// Lookups run side by side: 100 clients asking for 100 different names through a name server
// 40 ms away all get their replies within a few lookup times, not one lookup after another.
#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "tests/far/far_test.hpp"

namespace far {
namespace {

constexpr int kClients = 100;
constexpr std::uint16_t kPort = 8080;
const std::string kNear = "198.18.0.2";

std::string NameOf(int i) {
  return "name-" + std::to_string(i) + ".far.test";
}

class LookupBurst : public FarTest {
 protected:
  Layout NetworkLayout() const override {
    Layout layout{
        .hosts = {
            {.name = "near", .addresses = {kNear}},
            {.name = "dns", .addresses = {"198.18.0.53"}, .delayMs = 20, .nameServer = true}}};
    layout.names.push_back({"alone.far.test", {kNear}});
    for (int i = 0; i < kClients; ++i) layout.names.push_back({NameOf(i), {kNear}});
    return layout;
  }
};

TEST_F(LookupBurst, HundredNamesAtOnceTakeAFewLookupTimes) {
  Served().Serve(network_->ListenOn("near", kNear, kPort), Greet("hello"));

  // One lookup on its own, for the scale: a round trip to the name server and the connect.
  Socket alone = Negotiated();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(alone.SendAll(test_support::NameRequest(1, "alone.far.test", kPort)));
  ASSERT_EQ(ReplyWithin(alone, 5s).size(), 10u);
  const double single = MillisecondsSince(start);

  std::vector<Socket> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Negotiated());
  std::vector<double> replyMs(kClients, -1);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].SendAll(test_support::NameRequest(1, NameOf(i), kPort)));
  }
  // Replies in whatever order they come, each timed from the burst's start.
  std::vector<pollfd> waiting;
  for (const auto& c : clients) waiting.push_back({c.fd(), POLLIN, 0});
  for (int left = kClients; left > 0 && MillisecondsSince(start) < 10000;) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (int i = 0; i < kClients; ++i) {
      if (!(waiting[i].revents & POLLIN) || replyMs[i] >= 0) continue;
      replyMs[i] = MillisecondsSince(start);
      EXPECT_EQ(ReplyWithin(clients[i], 1s).size(), 10u) << NameOf(i) << ": no success reply";
      waiting[i].fd = -1;
      --left;
    }
  }
  const int unanswered = static_cast<int>(std::count(replyMs.begin(), replyMs.end(), -1));
  const double slowest = *std::max_element(replyMs.begin(), replyMs.end());
  std::printf("one name alone: %.0f ms; %d names at once: slowest reply after %.0f ms\n", single,
              kClients, slowest);
  EXPECT_EQ(unanswered, 0) << "replies missing after 10 s";
  // One after another, the burst would take kClients lookup times; at once, a few. A fifth of
  // the first tells them apart with room for a busy machine (sanitizer builds are slower).
  EXPECT_LT(slowest, kClients * std::max(single, 40.0) / 5) << "lookups waited for one another";
}

}  // namespace
}  // namespace far

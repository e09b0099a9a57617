// Method negotiation against the running program.
#include <gtest/gtest.h>

#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

struct GreetingCase {
  const char* name;
  Bytes greeting;
  Bytes reply;
  bool closed;  // the server ends the connection after its reply (or without one)
};

void PrintTo(const GreetingCase& c, std::ostream* os) {
  *os << c.name;
}

class Negotiation : public ProxyTest, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(Negotiation, AnswersTheGreeting) {
  const auto& c = GetParam();
  Socket s = ConnectToProxy();
  ASSERT_TRUE(s.SendAll(c.greeting));
  EXPECT_EQ(s.Receive(c.reply.size(), 5s), c.reply);
  if (c.closed) {
    EXPECT_TRUE(s.SeesEnd());
  } else {
    EXPECT_TRUE(s.StaysQuiet(300ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(GreetingCase{"no_auth", {5, 1, 0}, {5, 0}, false},
                      GreetingCase{"no_auth_second", {5, 2, 2, 0}, {5, 0}, false},
                      GreetingCase{"password_only", {5, 1, 2}, {5, 0xff}, true},
                      GreetingCase{"no_methods", {5, 0}, {5, 0xff}, true},
                      GreetingCase{"socks4", {4, 1, 0, 80, 127, 0, 0, 1, 0}, {}, true},
                      // Waits for the methods it was promised: no timeout anywhere.
                      GreetingCase{"methods_missing", {5, 3}, {}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace

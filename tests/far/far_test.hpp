// A test against far destinations: the network first, then a fresh program under test that
// inherits its resolver files; at the end the program goes first, then the network. Both are
// made in SetUp, so that a network that cannot be built (a tool missing, no root) ends the test
// with its reason before the body runs, and no body meets a program that was never started.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/far/destinations.hpp"
#include "tests/far/far_network.hpp"
#include "tests/support/proxy_fixture.hpp"

namespace far {

class FarTest : public test_support::ProxyTest {
 protected:
  // The hosts, black holes and names this test needs.
  virtual Layout NetworkLayout() const = 0;

  void SetUp() override {
    network_ = std::make_unique<Network>(NetworkLayout());
    if (network_->Error() == "needs root for network namespaces") GTEST_SKIP() << "needs root";
    ASSERT_EQ(network_->Error(), "") << "the far network could not be built";
    ProxyTest::SetUp();
  }

  void TearDown() override {
    destinations_.reset();
    server_.reset();
    network_.reset();
  }

  // Waits at most `timeout` for the whole reply to a request.
  static test_support::Bytes ReplyWithin(const Socket& s, std::chrono::milliseconds timeout) {
    test_support::Bytes reply = s.Receive(4, timeout);
    if (reply.size() < 4 || reply[1] != 0) return reply;
    const test_support::Bytes tail = s.Receive((reply[3] == 0x04 ? 16 : 4) + 2, timeout);
    reply.insert(reply.end(), tail.begin(), tail.end());
    return reply;
  }

  Destinations& Served() {
    if (!destinations_) destinations_ = std::make_unique<Destinations>();
    return *destinations_;
  }

  std::unique_ptr<Network> network_;
  std::unique_ptr<Destinations> destinations_;
};

}  // namespace far

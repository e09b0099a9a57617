// A fresh program under test for every test, and the client's first steps through it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/net.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/socks.hpp"

namespace test_support {

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->WaitReady()) << "the server did not start: " << server_->ReadStderr();
  }

  Socket ConnectToProxy() const { return Connect("127.0.0.1", ServerProcess::Port()); }

  // Connected and negotiated; ready for a request.
  Socket Negotiated() const {
    Socket s = test_support::Negotiated(ServerProcess::Port());
    EXPECT_TRUE(s) << "negotiation failed";
    return s;
  }

  // Through the proxy to a destination, with the success reply checked and consumed.
  Socket Open(const Bytes& request) const {
    Socket s = Negotiated();
    EXPECT_TRUE(s.SendAll(request));
    const Bytes reply = ReceiveReply(s);
    EXPECT_GE(reply.size(), 10u);
    EXPECT_EQ(reply.size() > 1 ? reply[1] : 0xff, 0) << "connect failed";
    return s;
  }

  std::unique_ptr<ServerProcess> server_;
};

// A client relayed to a destination of the test's own.
class RelayTest : public ProxyTest {
 protected:
  // Bytes in `behindRequest` leave in the same send as the request.
  void Connect(const Bytes& behindRequest = {}) {
    client_ = Negotiated();
    ASSERT_TRUE(
        client_.SendAll(Concat({IPv4Request(1, "127.0.0.1", listener_.Port()), behindRequest})));
    const Bytes reply = ReceiveReply(client_);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0);
    destination_ = listener_.Accept();
    ASSERT_TRUE(destination_);
  }

  Listener listener_{"127.0.0.1"};
  Socket client_, destination_;
};

}  // namespace test_support

// A fresh program under test for every test, and the client's first steps through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/support/net.hpp"
#include "tests/support/process_view.hpp"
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

// A relayed client and the destination's end of its outbound connection.
struct Session {
  Socket client, destination;
};

// A client relayed to a destination of the test's own.
class RelayTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    if (ServerLinux()) before_ = SettleToSockets(server_->Pid(), 1).sockets;  // listener
  }

  // server-linux itself: its descriptors are its sockets, and a socket it closes is closed at
  // once. Under Wine the wine server holds the sockets too, and may keep a closed one a while.
  static bool ServerLinux() {
    const char* command = std::getenv("PROXY_COMMAND");
    return !(command && *command);
  }
  // The server holds `extra` sockets beyond those it held before the test's connections, within
  // `timeout`.
  void ExpectServerSockets(int extra, std::chrono::milliseconds timeout = 5s) const {
    if (!ServerLinux()) return;
    EXPECT_EQ(SettleToSockets(server_->Pid(), before_ + extra, timeout).sockets, before_ + extra);
  }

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

  // Another client relayed to the same listener, beside the fixture's own.
  Session OpenSession() const {
    Session s;
    s.client = Negotiated();
    EXPECT_TRUE(s.client.SendAll(IPv4Request(1, "127.0.0.1", listener_.Port())));
    const Bytes reply = ReceiveReply(s.client);
    EXPECT_EQ(reply.size() > 1 ? reply[1] : 0xff, 0) << "connect failed";
    s.destination = listener_.Accept();
    EXPECT_TRUE(s.destination);
    return s;
  }

  Listener listener_{"127.0.0.1"};
  Socket client_, destination_;
  int before_ = 0;
};

}  // namespace test_support

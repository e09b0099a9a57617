// What the Linux program asks of the kernel for both connections of a relay, read off the
// server's own sockets. (The Windows program's are checked under Wine by windows_tests.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "tests/support/process_view.hpp"
#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

struct Option {
  const char* name;
  int level, option, value;
};

// No-delay, and keep-alive probes after 15 idle seconds, every 15 seconds: a vanished peer is
// noticed within minutes instead of the system's two hours.
constexpr Option kOptions[] = {
    {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
    {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
    {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
};

class ConnectionOptions : public ProxyTest {
 protected:
  void SetUp() override {
    if (const char* command = std::getenv("PROXY_COMMAND"); command && *command) {
      GTEST_SKIP() << "reads the sockets of server-linux itself";
    }
    ProxyTest::SetUp();
  }
};

TEST_F(ConnectionOptions, AcceptedAndOutboundConnectionsGetNoDelayAndKeepAliveEveryFifteenSeconds) {
  Listener destinationListener("127.0.0.1");
  Socket client = Negotiated();
  ASSERT_TRUE(client.SendAll(IPv4Request(1, "127.0.0.1", destinationListener.Port())));
  ASSERT_EQ(ReceiveReply(client).size(), 10u);
  const Socket destination = destinationListener.Accept();
  ASSERT_TRUE(destination);

  std::string why;
  const auto sockets = SocketsOf(server_->Pid(), &why);
  ASSERT_FALSE(sockets.empty()) << "cannot read the server's sockets: " << why;
  const ProcessSocket* accepted = nullptr;
  const ProcessSocket* outbound = nullptr;
  for (const auto& s : sockets) {
    if (s.localPort == ServerProcess::Port() && s.peerPort == client.LocalPort()) accepted = &s;
    if (s.peerPort == destinationListener.Port()) outbound = &s;
  }
  ASSERT_TRUE(accepted && outbound) << "the relay's sockets are not among the server's";

  for (const Option& o : kOptions) {
    EXPECT_EQ(IntOption(accepted->duplicate, o.level, o.option), o.value) << "accepted " << o.name;
    EXPECT_EQ(IntOption(outbound->duplicate, o.level, o.option), o.value) << "outbound " << o.name;
    // The destination's own end keeps the system's defaults: the values are not those.
    EXPECT_NE(IntOption(destination, o.level, o.option), o.value) << "default " << o.name;
  }
}

}  // namespace

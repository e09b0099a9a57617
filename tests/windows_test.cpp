// The Windows program under Wine, from outside: what it asks of Winsock for its listener and its
// connections (Wine's own trace of the calls) and what the Linux kernel then does with them. The
// windows stage runs these with PROXY_COMMAND="wine .../server-windows.exe".
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/process_view.hpp"
#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

class WindowsProgram : public ProxyTest {
 protected:
  void SetUp() override {
    if (!ServerProcess::IsWindowsProgram())
      GTEST_SKIP() << "checks of the Windows program under Wine";
    ProxyTest::SetUp();
  }

  // Through the proxy to a destination of the test's own, one byte each way, then idle.
  struct Relayed {
    Socket client, destination;
    std::uint16_t outboundPort = 0;
  };
  Relayed OpenRelay(const Listener& destination) const {
    Relayed r;
    r.client = Negotiated();
    EXPECT_TRUE(r.client.SendAll(IPv4Request(1, "127.0.0.1", destination.Port())));
    const Bytes reply = ReceiveReply(r.client);
    EXPECT_EQ(reply.size(), 10u);
    r.outboundPort = ReplyPort(reply);
    r.destination = destination.Accept();
    EXPECT_TRUE(r.client.SendAll(Bytes{1}));
    EXPECT_EQ(r.destination.Receive(1), Bytes{1});
    EXPECT_TRUE(r.destination.SendAll(Bytes{2}));
    EXPECT_EQ(r.client.Receive(1), Bytes{2});
    return r;
  }
};

// Once the last bytes are acknowledged, the keep-alive timer is the one that runs.
std::optional<TcpEntry> IdleTimer(std::uint16_t localPort, std::uint16_t remotePort) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto entry = FindTcp(localPort, remotePort);
  while (entry && entry->state == 1 && entry->timerKind != 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    entry = FindTcp(localPort, remotePort);
  }
  if (entry && entry->state != 1) return std::nullopt;
  return entry;
}

// Windows keeps 2 hours of silence before the first probe; the program asks for 15 seconds, on
// the accepted and on the outbound connection alike.
TEST_F(WindowsProgram, BothConnectionsOfARelayProbeAfterFifteenIdleSeconds) {
  Listener destination("127.0.0.1");
  const Relayed r = OpenRelay(destination);
  const auto accepted = IdleTimer(ServerProcess::Port(), r.client.LocalPort());
  const auto outbound = IdleTimer(r.outboundPort, destination.Port());
  ASSERT_TRUE(accepted && outbound) << "connections not found in /proc/net/tcp";
  for (const TcpEntry& entry : {*accepted, *outbound}) {
    EXPECT_EQ(entry.timerKind, 2);
    EXPECT_GT(entry.timerSeconds, 0);
    EXPECT_LE(entry.timerSeconds, 15);
  }
}

// Wine's trace of the option that makes urgent bytes read in line.
constexpr const char* kUrgentInLine = R"(SOL_SOCKET, name SO_OOBINLINE, optval \w+ \(1\))";

class WindowsProgramTraced : public WindowsProgram {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("WINEDEBUG");
    saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("WINEDEBUG", "-all,trace+winsock", 1);
    WindowsProgram::SetUp();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("WINEDEBUG", saved_->c_str(), 1);
    } else {
      ::unsetenv("WINEDEBUG");
    }
  }

  // Every match of pattern's first group in the trace.
  static std::set<std::string> Find(const std::string& trace, const std::string& pattern) {
    std::set<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), re);
         it != std::sregex_iterator(); ++it) {
      found.insert((*it)[1]);
    }
    return found;
  }

  static bool Has(const std::string& trace, const std::string& pattern) {
    return std::regex_search(trace, std::regex(pattern));
  }

  std::optional<std::string> saved_;
};

// Urgent bytes in line, which accepted connections inherit before any byte can arrive, and no
// other option: address reuse in particular would let another program take the port over.
TEST_F(WindowsProgramTraced, ListenerGetsUrgentBytesInLineOnlyAndTheLargestBacklog) {
  Listener destination("127.0.0.1");
  const Relayed r = OpenRelay(destination);
  const std::string trace = server_->ReadStderr(500ms);

  const auto listeners = Find(trace, R"(:listen socket (0x[0-9a-f]+), backlog 2147483647\n)");
  ASSERT_EQ(listeners.size(), 1u) << trace.substr(0, 4000);
  const std::string listener = *listeners.begin();
  const auto options = Find(trace, ":setsockopt socket " + listener + ", level (.*)\n");
  ASSERT_EQ(options.size(), 1u) << trace.substr(0, 4000);
  EXPECT_TRUE(std::regex_search(*options.begin(), std::regex(kUrgentInLine))) << *options.begin();
  EXPECT_FALSE(Has(trace, ":WSAIoctl socket " + listener + ","));
}

TEST_F(WindowsProgramTraced, EveryConnectionGetsNoDelayKeepAliveTimesAndUrgentBytesInLine) {
  Listener destination("127.0.0.1");
  const Relayed r = OpenRelay(destination);
  const std::string trace = server_->ReadStderr(500ms);

  // Accepted by accept(), or by AcceptEx into a socket made beforehand, which takes the
  // listener's context (SO_UPDATE_ACCEPT_CONTEXT, 0x700b) once a client has arrived on it.
  std::set<std::string> connections = Find(trace, R"(:accept returning (0x[0-9a-f]+)\n)");
  connections.merge(
      Find(trace, R"(:setsockopt socket (0x[0-9a-f]+), level SOL_SOCKET, name 0x700b,)"));
  const auto outbound = Find(trace, R"(:WS2_ConnectEx socket (0x[0-9a-f]+),)");
  ASSERT_FALSE(connections.empty()) << trace.substr(0, 4000);
  ASSERT_EQ(outbound.size(), 1u) << trace.substr(0, 4000);
  connections.insert(*outbound.begin());
  for (const std::string& s : connections) {
    const std::string set = ":setsockopt socket " + s + ", level ";
    EXPECT_TRUE(Has(trace, set + R"(IPPROTO_TCP, name TCP_NODELAY, optval \w+ \(1\))")) << s;
    EXPECT_TRUE(Has(trace, set + R"(SOL_SOCKET, name SO_KEEPALIVE, optval \w+ \(1\))")) << s;
    EXPECT_TRUE(Has(trace, set + kUrgentInLine)) << s;
    // Wine refuses the TCP options for the times (WSAENOPROTOOPT) and takes the ioctl.
    EXPECT_TRUE(Has(trace, set + R"(IPPROTO_TCP, name 0x3, optval \w+ \(15\))")) << s;
    EXPECT_TRUE(Has(trace, ":WSAIoctl socket " + s + ", SIO_KEEPALIVE_VALS,")) << s;
  }
  // The outbound connection's before its connect, so before any byte can arrive.
  const std::string out = *outbound.begin();
  const auto inLine =
      trace.find(":setsockopt socket " + out + ", level SOL_SOCKET, name SO_OOBINLINE");
  EXPECT_LT(inLine, trace.find(":WS2_ConnectEx socket " + out + ","));
}

}  // namespace

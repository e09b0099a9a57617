// A client that goes away beside a destination that never writes (an idle database or ssh
// session): a client connection that fails ends its session, and the destination sees its
// connection reset; a client that only ends its sending side keeps its relay. And one that goes
// away while its connect hangs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

using ClientGone = RelayTest;

// A setting of this test's own network (each test process has one; the Windows suite's run has
// one of its own), e.g. the keep-alive probe count, set for the test's time.
class NetworkOption {
 public:
  NetworkOption(const std::string& name, int value) : path_("/proc/sys/net/ipv4/" + name) {
    std::ifstream current(path_);
    if (!(current >> saved_)) why_ = "cannot read net.ipv4." + name;
    if (why_.empty() && !Write(value)) why_ = "cannot set net.ipv4." + name;
  }
  ~NetworkOption() {
    if (why_.empty()) Write(saved_);
  }
  // Empty when set, else why not.
  const std::string& Why() const { return why_; }

 private:
  bool Write(int value) const {
    std::ofstream file(path_);
    file << value;
    file.flush();
    return static_cast<bool>(file);
  }
  std::string path_, why_;
  int saved_ = 0;
};

// Drops every packet to and from a local port for its lifetime: its peer seems to have vanished.
class PortCut {
 public:
  explicit PortCut(std::uint16_t port) {
    const std::string p = std::to_string(port);
    const std::string command =
        "nft add table inet cut && "
        "nft add chain inet cut out '{ type filter hook output priority 0; }' && "
        "nft add rule inet cut out tcp sport " +
        p + " drop && nft add rule inet cut out tcp dport " + p + " drop";
    if (std::system((command + " 2>/dev/null").c_str()) != 0) why_ = "failed: " + command;
  }
  // The network may outlive the test (the Windows suite's run shares one).
  ~PortCut() {
    if (why_.empty() && std::system("nft delete table inet cut 2>/dev/null") != 0) {
      std::fprintf(stderr, "the test's nftables table stays\n");
    }
  }
  // Empty when cut, else why not.
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

// The CPU time the process has used, in seconds; -1 when it cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto afterName = text.rfind(')');
  if (afterName == std::string::npos) return -1;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // user and system time
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether `holds` comes true within the timeout, looked at every 20 ms.
bool Within(std::chrono::milliseconds timeout, const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// How the stream ends from here; what comes before is dropped.
StreamEnd EndOf(const Socket& s, std::chrono::milliseconds timeout) {
  StreamEnd end;
  s.ReceiveUntilEnd(&end, timeout);
  return end;
}

struct Case {
  const char* name;
  std::function<void(Session&)> leave;
};

// Ends that the proxy sees at once: a reset, before or after an upload, and one that comes after
// the client's end of stream.
TEST_F(ClientGone, ClientThatFailsEndsItsSessionAndTheDestinationSeesAReset) {
  const Case cases[] = {
      {"resets", [](Session& s) { s.client.Reset(); }},
      {"resets after an upload",
       [](Session& s) {
         const Bytes upload = RandomBytes(256 * 1024, 31);
         ASSERT_TRUE(s.client.SendAll(upload));
         EXPECT_TRUE(s.destination.Receive(upload.size()) == upload);
         s.client.Reset();
       }},
      {"ends its stream, then resets",
       [](Session& s) {
         ASSERT_TRUE(s.client.SendAll(Bytes{1, 2, 3}));
         s.client.ShutdownWrite();
         EXPECT_EQ(s.destination.Receive(3), (Bytes{1, 2, 3}));
         EXPECT_TRUE(s.destination.StaysQuiet(300ms)) << "the end of stream was passed on";
         s.client.Reset();
       }},
  };
  // The Windows program looks for a failure after the client's end of stream every 15 s.
  const auto patience = ServerLinux() ? 5s : 20s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = OpenSession();
    c.leave(s);
    EXPECT_EQ(EndOf(s.destination, patience), StreamEnd::Reset)
        << "no reset reached the destination";
    ExpectServerSockets(0);
  }
}

// A connect that hangs (every packet to its port is dropped) ends when its client resets, whether
// or not the client sent bytes behind its request. Those bytes are still to be relayed, so the
// client's end of stream behind them ends nothing.
TEST_F(ClientGone, ClientThatResetsWhileItsConnectHangsEndsTheAttempt) {
  const Listener silent("127.0.0.1");
  const PortCut cut(silent.Port());
  ASSERT_TRUE(cut.Why().empty()) << cut.Why();
  constexpr int kSynSent = 2;
  const auto attempting = [&] {
    const auto entry = FindTcp(0, silent.Port());
    return entry && entry->state == kSynSent;
  };
  const auto ended = [&] { return !FindTcp(0, silent.Port()); };
  const struct {
    const char* name;
    Bytes behind;
    bool urgentBehind;
    bool endsItsStreamFirst;
  } cases[] = {
      {"nothing behind its request", {}, false, false},
      {"bytes behind its request", RandomBytes(1000, 33), false, false},
      {"an urgent byte behind its request", {}, true, false},
      {"bytes behind its request, then its end of stream", RandomBytes(1000, 34), false, true},
  };
  // The Windows program looks for the failure every second.
  const auto patience = ServerLinux() ? 2s : 5s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket client = Negotiated();
    ASSERT_TRUE(client.SendAll(Concat({IPv4Request(1, "127.0.0.1", silent.Port()), c.behind})));
    if (c.urgentBehind) {
      ASSERT_TRUE(client.SendUrgent(0x5a));
    }
    ASSERT_TRUE(Within(5s, attempting)) << "no attempt under way";
    if (c.endsItsStreamFirst) {
      client.ShutdownWrite();
      EXPECT_FALSE(Within(patience, ended)) << "the end of stream ended the attempt";
    }
    client.Reset();
    EXPECT_TRUE(Within(patience, ended)) << "the attempt outlived its client";
    ExpectServerSockets(0);
  }
}

// A client that resets while its upload waits for room on a destination that has stopped reading:
// the session ends all the same, with both of its sockets closed, and the destination finds the
// end behind what it was sent.
TEST_F(ClientGone, ClientThatResetsWhileItsUploadWaitsForRoomEndsItsSession) {
  Session s = OpenSession();
  // The destination's receive buffer, the proxy's and the client's send buffer fill up.
  s.client.SendUntilNothingIsTaken(RandomBytes(64 * 1024, 33));
  s.client.Reset();
  // The outbound connection is reset once it has taken nothing for 5 s: the destination, which
  // still reads nothing, sees its connection end.
  const auto hungUp = [&] {
    pollfd entry{s.destination.fd(), 0, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR)) != 0;
  };
  EXPECT_TRUE(Within(10s, hungUp)) << "the outbound connection outlived its client";
  ExpectServerSockets(0, 10s);
  bool ended = false;
  s.destination.ReceiveToEnd(&ended, 10s);
  EXPECT_TRUE(ended) << "the outbound connection stayed";
}

// Ends that only keep-alive finds (first probe after 15 s idle, then every 15 s), waited for side
// by side. A client that closed for good: its system keeps the closed socket a while (60 s on
// Linux), here 1 s, and then answers the probe with a reset. A client that vanished: its packets
// are dropped, and the probes go unanswered, here once before the connection fails. A client that
// only ended its sending side answers the probes and keeps its relay.
TEST_F(ClientGone, KeepAliveEndsTheSessionOfAClientThatClosedOrVanishedNotOneThatHalfClosed) {
  const NetworkOption finTimeout("tcp_fin_timeout", 1), probes("tcp_keepalive_probes", 1);
  ASSERT_TRUE(finTimeout.Why().empty()) << finTimeout.Why();
  ASSERT_TRUE(probes.Why().empty()) << probes.Why();
  Session closed = OpenSession(), vanished = OpenSession(), halfClosed = OpenSession();
  closed.client.Close();
  // Cut off once all it was sent is acknowledged: with bytes unacknowledged the proxy's system
  // retransmits them (for about 15 minutes) instead of probing.
  const auto unacknowledged = [&] {
    const auto entry = FindTcp(ServerProcess::Port(), vanished.client.LocalPort());
    return entry && entry->sendQueue > 0;
  };
  for (int i = 0; i < 100 && unacknowledged(); ++i) std::this_thread::sleep_for(20ms);
  const PortCut cut(vanished.client.LocalPort());
  ASSERT_TRUE(cut.Why().empty()) << cut.Why();
  halfClosed.client.ShutdownWrite();
  ExpectServerSockets(6, 1s);
  const double cpuBefore = CpuSeconds(server_->Pid());
  ASSERT_GE(cpuBefore, 0) << "cannot read the server's CPU time";

  // Also a look every 15 s on Windows, after the probe's reset.
  const auto patience = ServerLinux() ? 25s : 40s;
  std::thread closedEnd(
      [&] { EXPECT_EQ(EndOf(closed.destination, patience), StreamEnd::Reset) << "closed"; });
  EXPECT_EQ(EndOf(vanished.destination, 40s), StreamEnd::Reset) << "vanished";
  closedEnd.join();
  ExpectServerSockets(2);
  // Watching sockets that stay readable at their end of stream costs no CPU time.
  EXPECT_LT(CpuSeconds(server_->Pid()) - cpuBefore, 1.0) << "the wait spins";

  const Bytes later = RandomBytes(100000, 32);
  ASSERT_TRUE(halfClosed.destination.SendAll(later));
  EXPECT_TRUE(halfClosed.client.Receive(later.size()) == later);
  halfClosed.destination.Close();
  EXPECT_TRUE(halfClosed.client.SeesEnd());
}

}  // namespace

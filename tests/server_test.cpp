// The program as a whole: its start line, its one way of exiting, its silence, and many clients.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

using Server = ProxyTest;

TEST_F(Server, PrintsOnlyItsAddressOnStandardOutput) {
  EXPECT_EQ(server_->ReadStdout(ServerProcess::ExpectedStartLine().size() + 1, 300ms),
            ServerProcess::ExpectedStartLine());
}

// The bind failure's text, as the platform words it: Wine has no texts for Winsock errors, so the
// Windows program brings its own, with the code.
TEST_F(Server, SecondInstanceLogsOneFatalLineWithTheBindErrorAndExitsWithStatusOne) {
  ServerProcess second;
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_EQ(second.ReadStdout(100, 1s), ServerProcess::ExpectedStartLine());
  const std::string log = second.ReadStderr();
  std::smatch m;
  const std::regex oneLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp 127\.0\.0\.1:)" +
                           std::to_string(ServerProcess::Port()) + R"(: ([^\r\n]+)\n)");
  ASSERT_TRUE(std::regex_match(log, m, oneLine)) << log;
  EXPECT_EQ(m[1], ServerProcess::IsWindowsProgram() ? "address already in use (error 10048)"
                                                    : "Address already in use");

  // The first instance goes on serving.
  Socket s = Negotiated();
  EXPECT_TRUE(s);
}

TEST_F(Server, LogsNothingAboutFailedConnections) {
  const std::vector<Bytes> attempts{
      {4, 1, 0, 80},                                        // wrong version
      {5, 1, 2},                                            // no acceptable method
      Concat({kGreeting, {5, 1, 0, 4}}),                    // IPv6 address
      Concat({kGreeting, IPv4Request(1, "127.0.0.1", 1)}),  // refused
      Concat({kGreeting, IPv4Request(2, "127.0.0.1", 1)}),  // BIND
      {5},                                                  // cut short
  };
  for (const auto& bytes : attempts) {
    Socket s = ConnectToProxy();
    s.SendAll(bytes);
    s.ReceiveToEnd(nullptr, 300ms);
  }
  EXPECT_EQ(server_->ReadStderr(300ms), "");
  EXPECT_EQ(server_->ReadStdout(1000, 100ms), ServerProcess::ExpectedStartLine());
}

TEST_F(Server, ServesTwoHundredClientsAtOnceWhileOneSitsSilent) {
  Socket silent = ConnectToProxy();
  ASSERT_TRUE(silent.SendAll(Bytes{5}));  // and then nothing

  Listener destination("127.0.0.1");
  constexpr int kClients = 200;
  std::thread echo([&] {
    std::vector<std::thread> sessions;
    for (int i = 0; i < kClients; ++i) {
      Socket s = destination.Accept(20s);
      if (!s) break;
      sessions.emplace_back([s = std::move(s)] {
        const Bytes got = s.Receive(4);
        s.SendAll(got);
      });
    }
    for (auto& t : sessions) t.join();
  });

  std::vector<Socket> clients(kClients);
  for (auto& c : clients) {
    c = Negotiated();
    ASSERT_TRUE(c.SendAll(IPv4Request(1, "127.0.0.1", destination.Port())));
  }
  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    const Bytes reply = ReceiveReply(clients[i]);
    const Bytes id{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 1, 2};
    if (reply.size() == 10 && reply[1] == 0 && clients[i].SendAll(id) &&
        clients[i].Receive(4) == id) {
      ++served;
    }
  }
  echo.join();
  EXPECT_EQ(served, kClients);
  EXPECT_TRUE(silent.StaysQuiet(100ms));
}

// The default soft limit of 1,024 descriptors would cap the server at a few hundred clients.
TEST(OpenFileLimit, IsRaisedToTheHardLimitAtStart) {
  if (const char* command = std::getenv("PROXY_COMMAND"); command && *command) {
    GTEST_SKIP() << "a Linux resource limit";
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ServerProcess server;  // inherits the low soft limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(server.WaitReady());

  std::ifstream limits("/proc/" + std::to_string(server.Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  unsigned long long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, saved.rlim_max);
  EXPECT_EQ(hard, saved.rlim_max);
}

}  // namespace

// The program as a whole: its start line, its one way of exiting, its silence, and many clients.
#include <gtest/gtest.h>

#include <regex>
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

TEST_F(Server, SecondInstanceLogsOneFatalLineAndExitsWithStatusOne) {
  ServerProcess second;
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_EQ(second.ReadStdout(100, 1s), ServerProcess::ExpectedStartLine());
  const std::string log = second.ReadStderr();
  const std::regex oneLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*127\.0\.0\.1:\d+[^\n]*\n)");
  EXPECT_TRUE(std::regex_match(log, oneLine)) << log;
  EXPECT_EQ(log.find("创建监听出错"), std::string::npos);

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

}  // namespace

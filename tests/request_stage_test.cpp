// Requests and their replies against the running program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

class RequestStage : public ProxyTest {
 protected:
  struct Sent {
    Socket client;
    Bytes reply;
    Socket accepted;  // the destination's end of the outbound connection; none if not connected
  };

  Sent Send(const Bytes& request, const Listener& destination) const {
    Sent sent{Negotiated(), {}, {}};
    EXPECT_TRUE(sent.client.SendAll(request));
    sent.reply = ReceiveReply(sent.client);
    sent.accepted = destination.Accept();
    return sent;
  }
};

// An IPv4 address in IPv6 form ([::ffff:127.0.0.1]) is reached over IPv4 too, and its reply names
// the IPv4 address in 10 bytes.
TEST_F(RequestStage, ConnectToAnIPv4AddressRepliesWithTheOutboundLocalAddress) {
  Listener destination("127.0.0.1");
  for (const Bytes& request : {IPv4Request(1, "127.0.0.1", destination.Port()),
                               NameRequest(1, "[::ffff:127.0.0.1]", destination.Port())}) {
    const auto [client, reply, accepted] = Send(request, destination);
    ASSERT_TRUE(accepted);

    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    EXPECT_EQ(ReplyPort(reply), accepted.PeerPort());
  }
}

TEST_F(RequestStage, BracketedIPv6LiteralGetsA22ByteReply) {
  Listener destination("::1");
  const auto [client, reply, accepted] =
      Send(NameRequest(1, "[::1]", destination.Port()), destination);
  ASSERT_TRUE(accepted);

  Bytes expectedHead{5, 0, 0, 4};
  expectedHead.resize(19, 0);
  expectedHead.push_back(1);  // ::1
  ASSERT_EQ(reply.size(), 22u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 20), expectedHead);
  EXPECT_EQ(ReplyPort(reply), accepted.PeerPort());
}

TEST_F(RequestStage, ZeroLengthNameMeansTheLocalMachine) {
  Listener destination("127.0.0.1");
  const auto [client, reply, accepted] = Send(NameRequest(1, "", destination.Port()), destination);
  EXPECT_TRUE(accepted);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
}

TEST_F(RequestStage, NameFromTheHostsFileIsLookedUp) {
  Listener destination("127.0.0.1");
  Socket client = Negotiated();
  ASSERT_TRUE(client.SendAll(NameRequest(1, "localhost", destination.Port())));
  const Bytes reply = ReceiveReply(client);
  ASSERT_GE(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0);
}

struct FailureCase {
  const char* name;
  Bytes request;
  Bytes reply;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestFailure : public ProxyTest, public ::testing::WithParamInterface<FailureCase> {};

// A port that nobody listens on: a listener is opened and closed again.
std::uint16_t ClosedPort() {
  return Listener("127.0.0.1").Port();
}

TEST_P(RequestFailure, RepliesAndCloses) {
  const auto& c = GetParam();
  Socket client = Negotiated();
  ASSERT_TRUE(client.SendAll(c.request));
  EXPECT_EQ(client.ReceiveToEnd(), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFailure,
    ::testing::Values(
        FailureCase{"closed_port", IPv4Request(1, "127.0.0.1", ClosedPort()), kConnectFailed},
        FailureCase{"unresolvable_name", NameRequest(1, "no-such-host.invalid", 80),
                    kConnectFailed},
        FailureCase{"ipv6_literal_without_brackets", NameRequest(1, "::1", 80), kConnectFailed},
        FailureCase{"bind", IPv4Request(2, "127.0.0.1", 80), kCommandNotSupported},
        FailureCase{"udp_associate", IPv4Request(3, "127.0.0.1", 80), kCommandNotSupported},
        // Refused without a reply: the connection is just closed.
        FailureCase{"ipv6_address", Concat({{5, 1, 0, 4}, Bytes(16, 0), {0, 80}}), {}},
        FailureCase{"bad_version", {4, 1, 0, 1, 127, 0, 0, 1, 0, 80}, {}},
        FailureCase{"reserved_set", {5, 1, 1, 1, 127, 0, 0, 1, 0, 80}, {}},
        FailureCase{"unknown_command", {5, 9, 0, 1, 127, 0, 0, 1, 0, 80}, {}},
        FailureCase{"unknown_address_type", {5, 1, 0, 2, 127, 0, 0, 1, 0, 80}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(RequestStage, UnsupportedCommandsOpenNoConnection) {
  Listener destination("127.0.0.1");
  for (std::uint8_t command : {2, 3}) {
    Socket client = Negotiated();
    ASSERT_TRUE(client.SendAll(IPv4Request(command, "127.0.0.1", destination.Port())));
    EXPECT_EQ(client.ReceiveToEnd(), kCommandNotSupported);
  }
  EXPECT_FALSE(destination.Accept(200ms));
}

// The system resolver would cut the name at its zero byte and connect to a host nobody asked for.
TEST_F(RequestStage, NameWithAZeroByteIsNeverLookedUp) {
  Listener destination("127.0.0.1");
  Socket client = Negotiated();
  const std::string name("127.0.0.1\0.example", 18);
  ASSERT_TRUE(client.SendAll(NameRequest(1, name, destination.Port())));
  EXPECT_EQ(client.ReceiveToEnd(), kConnectFailed);
  EXPECT_FALSE(destination.Accept(200ms));
}

// Bytes behind a request that fails lie unread when the reply has gone: a connection closed at
// once would be reset, and a client's system may drop the reply on the reset. The reply arrives
// whole, then a clean end of stream, whatever stands behind the request: ordinary bytes, an
// urgent byte, or both. Each leaves in the request's own send (MSG_OOB marks its last byte), so
// all of it is there before the proxy reads the request.
TEST_F(RequestStage, FailureReplyWithBytesBehindTheRequestArrivesAndEndsCleanly) {
  const struct {
    const char* name;
    Bytes request, reply;
  } requests[] = {
      {"connect refused", IPv4Request(1, "127.0.0.1", ClosedPort()), kConnectFailed},
      {"command not supported", IPv4Request(2, "127.0.0.1", 80), kCommandNotSupported},
  };
  const struct {
    const char* name;
    Bytes behind;
    bool lastUrgent;
  } behinds[] = {
      {"ordinary bytes", RandomBytes(4096, 50), false},
      {"an urgent byte", {'U'}, true},
      {"bytes and an urgent byte", Concat({RandomBytes(4096, 51), {'U'}}), true},
  };
  for (const auto& r : requests) {
    for (const auto& b : behinds) {
      SCOPED_TRACE(std::string(r.name) + ", " + b.name + " behind");
      Socket client = Negotiated();
      const Bytes sent = Concat({r.request, b.behind});
      ASSERT_EQ(::send(client.fd(), sent.data(), sent.size(), b.lastUrgent ? MSG_OOB : 0),
                static_cast<ssize_t>(sent.size()));
      EXPECT_EQ(ReceiveReply(client), r.reply);
      pollfd readable{client.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "no end of stream";
      std::uint8_t byte = 0;
      EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0) << "not a clean end: " << std::strerror(errno);
    }
  }
}

}  // namespace

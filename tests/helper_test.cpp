/*
 * Checks listener creation and connection options on real sockets, reading the options back from
 * the kernel. The listener tests also capture stderr around the call, because logging is part of
 * what they pin down: nothing on success or for an address in use, a message for an address that
 * cannot be used. Port 0 lets the kernel pick a free port.
 */
#include "helper/helper.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

int IntOption(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, which matches no value expected below.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(CreateListen, ListensWithAddressReuseOnTheGivenAddress) {
  asio::io_context context;
  testing::internal::CaptureStderr();
  auto [listener, ec] = helper::CreateListen(context, "127.0.0.1:0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(listener.local_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(IntOption(listener.native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  // Reads 1 only after listen(), so a socket that is merely bound fails here.
  EXPECT_EQ(IntOption(listener.native_handle(), SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST(CreateListen, ReturnsAnAddressInUseUnlogged) {
  asio::io_context context;
  auto [first, firstError] = helper::CreateListen(context, "127.0.0.1:0");
  ASSERT_FALSE(firstError);
  // The listener `first` stays open to the end of the test, which keeps this port taken.
  const std::string taken = "127.0.0.1:" + std::to_string(first.local_endpoint().port());

  testing::internal::CaptureStderr();
  auto [second, ec] = helper::CreateListen(context, taken);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ec, asio::error::address_in_use);
}

TEST(CreateListen, LogsAnAddressThatDoesNotResolve) {
  // A name under the reserved .invalid domain, an address without a port, and a bracket left open.
  for (const std::string address : {"no-such-host.invalid:1080", "127.0.0.1", "[::1:80"}) {
    asio::io_context context;
    testing::internal::CaptureStderr();
    auto [listener, ec] = helper::CreateListen(context, address);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ec) << address;
    EXPECT_NE(log.find(" 创建监听出错:" + address + "\n"), std::string::npos) << log;
  }
}

TEST(ConnectionOptions, NoDelayAndKeepAliveEveryFifteenSeconds) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  helper::Connection conn(context);
  // Completes without an accept() call, since the kernel finishes the handshake from the listen
  // queue.
  conn.connect(acceptor.local_endpoint());
  helper::SetConnectionOptions(conn);
  const int fd = conn.native_handle();
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

}  // namespace

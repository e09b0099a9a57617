// The Windows side of the platform layer, in process under the Windows runtime (Wine in CI): what
// the listener and every connection are given, and how Winsock errors read in a log line.
#include <gtest/gtest.h>

#include <string>

#include "helper/helper.hpp"

namespace {

int IntOption(SOCKET s, int level, int name, bool* ok = nullptr) {
  DWORD value = 0;
  int length = sizeof value;
  const bool got = ::getsockopt(s, level, name, reinterpret_cast<char*>(&value), &length) == 0;
  if (ok) *ok = got;
  return got ? static_cast<int>(value) : -1;
}

// On Windows address reuse would let another program bind the same port and take clients over.
TEST(WindowsListener, HasNoAddressReuseOptionAndRefusesASecondListener) {
  asio::io_context context;
  auto [first, ec] = helper::CreateListen(context, "127.0.0.1:0");
  ASSERT_FALSE(ec) << helper::ErrorText(ec);
  EXPECT_EQ(IntOption(first.native_handle(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(IntOption(first.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE), 0);
  EXPECT_EQ(IntOption(first.native_handle(), SOL_SOCKET, SO_ACCEPTCONN), 1);

  const std::string address = "127.0.0.1:" + std::to_string(first.local_endpoint().port());
  auto [second, secondError] = helper::CreateListen(context, address);
  EXPECT_EQ(secondError, asio::error::address_in_use);
  // The system's words or, where it has none (Wine), ours; the code in either case.
  const std::string text = helper::ErrorText(secondError);
  EXPECT_NE(text.find("(error 10048)"), std::string::npos) << text;
  EXPECT_GT(text.size(), std::string(" (error 10048)").size() + 10) << text;
  EXPECT_EQ(text.find("asio.system error"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

class WindowsConnectionOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    conn_.connect(acceptor_.local_endpoint());
    peer_ = acceptor_.accept();
    helper::SetConnectionOptions(conn_);
  }

  asio::io_context context_;
  helper::Listener acceptor_{context_};
  helper::Connection conn_{context_}, peer_{context_};
};

TEST_F(WindowsConnectionOptions, SwitchesNagleOffAndKeepAliveOn) {
  EXPECT_EQ(IntOption(conn_.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(conn_.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  // Untouched: the peer's options show that the values above are not the system's defaults.
  EXPECT_EQ(IntOption(peer_.native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(IntOption(peer_.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

// Windows 10 1709 and later read the times back; older systems and Wine know only the ioctl that
// sets them, and the process-level tests check its effect from outside.
TEST_F(WindowsConnectionOptions, KeepAliveProbesAfterFifteenSecondsEveryFifteenNineTimes) {
  constexpr int kKeepIdle = 3, kKeepCount = 16, kKeepInterval = 17;
  bool readable = false;
  const int idle = IntOption(conn_.native_handle(), IPPROTO_TCP, kKeepIdle, &readable);
  if (!readable) GTEST_SKIP() << "this system cannot report keep-alive times";
  EXPECT_EQ(idle, 15);
  EXPECT_EQ(IntOption(conn_.native_handle(), IPPROTO_TCP, kKeepInterval), 15);
  EXPECT_EQ(IntOption(conn_.native_handle(), IPPROTO_TCP, kKeepCount), 9);
}

}  // namespace

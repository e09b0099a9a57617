#include "helper/runtime/asio_reactor_linux.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include "helper/platform/sockets.hpp"
#include "helper/runtime/asio_scheduler_linux.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/process_view.hpp"

namespace {

// Once its connect has ended, a connection's waits for bytes register it for no writability, whose
// report would wake its thread for nothing; a wait for room still ends when there is room.
TEST(SocketRegistration, AConnectedSocketIsWatchedForRoomOnlyWhileAWaitForRoomLasts) {
  asio::io_context context{1};
  helper::Listener listener(context, {asio::ip::address_v4::loopback(), 0});
  helper::Connection conn(context);
  ASSERT_FALSE(helper::OpenSocket(conn, asio::ip::tcp::v4()));
  ASSERT_FALSE(
      test_support::RunToEnd(context, helper::ConnectSocket(conn, listener.local_endpoint())));
  const int epoll = helper::asio_scheduler::ReactorDescriptor(context);
  const auto events = [&] {
    return test_support::RegisteredEvents(epoll, conn.native_handle()).value_or(0);
  };

  conn.async_wait(helper::Connection::wait_read, [](std::error_code) {});
  context.poll();
  EXPECT_NE(events() & EPOLLIN, 0u);
  EXPECT_EQ(events() & EPOLLOUT, 0u) << "registered for room after the connect";

  bool room = false;
  conn.async_wait(helper::Connection::wait_write, [&](std::error_code ec) { room = !ec; });
  for (int i = 0; i < 100 && !room; ++i) context.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(room) << "a wait for room must still end";
}

}  // namespace

#include "helper/relay/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/support/net.hpp"

namespace {

using namespace std::chrono_literals;

enum class Client { Closes, Resets, Sends, StaysQuiet };

struct Case {
  const char* name;
  Client client;
  bool gone;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Watching : public ::testing::TestWithParam<Case> {};

// The watch ends the work bound to it when the client goes, and only then; bytes the client sends
// stop the watch and stay where they are, unread, for the relay.
TEST_P(Watching, EndsTheWorkOnlyWhenTheClientGoes) {
  asio::io_context context;
  test_support::Listener listener("127.0.0.1");
  helper::Connection server(context);
  server.connect({asio::ip::make_address("127.0.0.1"), listener.Port()});
  test_support::Socket client = listener.Accept();
  ASSERT_TRUE(client);

  helper::GoneWatch watch(server);
  // Work for the client: a long wait that only the watch can end early.
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, helper::Executor>
      work(context, 30s);
  std::optional<std::error_code> workEnded;
  work.async_wait(watch.OnGone().Bind([&](std::error_code ec) { workEnded = ec; }));

  const test_support::Bytes sent{1, 2, 3};
  switch (GetParam().client) {
    case Client::Closes:
      client.Close();
      break;
    case Client::Resets:
      client.Reset();
      break;
    case Client::Sends:
      ASSERT_TRUE(client.SendAll(sent));
      break;
    case Client::StaysQuiet:
      break;
  }
  context.run_for(300ms);
  if (GetParam().client == Client::Sends) client.Close();  // too late: the watch has stopped
  context.run_for(200ms);

  EXPECT_EQ(watch.Gone(), GetParam().gone);
  EXPECT_EQ(workEnded.has_value(), GetParam().gone);
  if (workEnded) {
    EXPECT_EQ(*workEnded, asio::error::operation_aborted);
  }
  work.cancel();
  watch.End();
  context.restart();
  context.run_for(1s);
  EXPECT_TRUE(context.stopped()) << "the watch still holds the context";

  if (GetParam().client == Client::Sends) {
    std::uint8_t received[4] = {};
    std::error_code ec;
    const std::size_t n = asio::read(server, asio::buffer(received), ec);
    EXPECT_EQ(test_support::Bytes(received, received + n), sent) << "the bytes were touched";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Watching,
                         ::testing::Values(Case{"closes", Client::Closes, true},
                                           Case{"resets", Client::Resets, true},
                                           Case{"sends_then_closes", Client::Sends, false},
                                           Case{"stays_quiet", Client::StaysQuiet, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

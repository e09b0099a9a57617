#include "helper/relay/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/support/net.hpp"

namespace {

using namespace std::chrono_literals;

// What the client does while its work goes on: first, and 300 ms later.
enum class Client { Nothing, Closes, Resets, Sends };

struct Case {
  const char* name;
  Client first, then;
  bool gone;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

void Do(Client action, test_support::Socket& client, const test_support::Bytes& sent) {
  switch (action) {
    case Client::Closes:
      client.Close();
      break;
    case Client::Resets:
      client.Reset();
      break;
    case Client::Sends:
      ASSERT_TRUE(client.SendAll(sent));
      break;
    case Client::Nothing:
      break;
  }
}

class Watching : public ::testing::TestWithParam<Case> {};

// The watch ends the work bound to it when the client goes, and only then. Bytes the client sends
// stay where they are, unread, for the relay: after them the client's end of stream is no longer a
// leaving, but its reset still is.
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
  Do(GetParam().first, client, sent);
  context.run_for(300ms);
  Do(GetParam().then, client, sent);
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

  if (GetParam().first == Client::Sends && GetParam().then == Client::Closes) {
    std::uint8_t received[4] = {};
    std::error_code ec;
    const std::size_t n = asio::read(server, asio::buffer(received), ec);
    EXPECT_EQ(test_support::Bytes(received, received + n), sent) << "the bytes were touched";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Watching,
    ::testing::Values(Case{"closes", Client::Closes, Client::Nothing, true},
                      Case{"resets", Client::Resets, Client::Nothing, true},
                      Case{"sends_then_closes", Client::Sends, Client::Closes, false},
                      Case{"sends_then_resets", Client::Sends, Client::Resets, true},
                      Case{"stays_quiet", Client::Nothing, Client::Nothing, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Connecting to a list of addresses, in a network of the test's own with black holes in it.
#include "helper/connect/dial.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "tests/support/memory_stream.hpp"
#include "tests/support/net.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/private_resolver.hpp"
#include "tests/support/process_view.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Endpoint = asio::ip::tcp::endpoint;

int OpenSockets() {
  return test_support::CountDescriptors(::getpid()).sockets;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// A port of 127.0.0.1 that is bound but not listening: a connect to it is refused at once.
test_support::Socket BoundOnly() {
  test_support::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// A link where nobody answers address resolution, with one probe of 450 ms: a connect to
// 198.18.1.2 fails (host unreachable) 450 ms after it started.
std::string MakeUnansweredNeighbours() {
  return test_support::RunEach({
      "ip link add proxy-ask type veth peer name proxy-mute",
      "ip link set proxy-ask up",
      "ip link set proxy-mute up",
      "ip addr add 198.18.1.1/24 dev proxy-ask",
      "sysctl -qw net.ipv4.neigh.proxy-ask.mcast_solicit=1",
      "sysctl -qw net.ipv4.neigh.proxy-ask.retrans_time_ms=450",
  });
}

// The options of each of this process's connects under way, in descriptor order: urgent bytes in
// line (SO_OOBINLINE) and no-delay, 1 each when set.
std::vector<std::pair<int, int>> OptionsOfConnectsUnderWay() {
  std::vector<std::pair<int, int>> options;
  for (int fd = 0; fd < 1024; ++fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    if (info.tcpi_state != TCP_SYN_SENT) continue;
    options.emplace_back(IntOption(fd, SOL_SOCKET, SO_OOBINLINE),
                         IntOption(fd, IPPROTO_TCP, TCP_NODELAY));
  }
  return options;
}

Endpoint At(const char* address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

// One address is dialled as its literal is; more race as a name's answers do when both families
// have answered, the family of the first address first.
helper::Task<helper::Result<helper::Connection>> ConnectTo(const helper::Endpoints& endpoints,
                                                           helper::Stop& stop) {
  if (endpoints.size() == 1) {
    std::ostringstream address;
    address << endpoints.front();
    co_return co_await helper::Dial(address.str(), stop);
  }
  helper::Endpoints six, four;
  for (const auto& endpoint : endpoints) {
    (endpoint.address().is_v6() ? six : four).push_back(endpoint);
  }
  helper::Race race(co_await asio::this_coro::executor, endpoints.front().address().is_v6()
                                                            ? helper::Family::IPv6
                                                            : helper::Family::IPv4);
  race.Answer(helper::Family::IPv6, {std::move(six), {}});
  race.Answer(helper::Family::IPv4, {std::move(four), {}});
  co_return co_await race.Run(stop);
}

// A connect run on a context of its own, driven by the test a slice of time at a time.
class Dialling {
 public:
  explicit Dialling(helper::Endpoints endpoints) : endpoints_(std::move(endpoints)) {
    before_ = OpenSockets();
    asio::co_spawn(
        context_,
        [this]() -> helper::Task<void> {
          auto result = co_await ConnectTo(endpoints_, stop_);
          took_ = Clock::now() - start_;
          result_.emplace(std::move(result));
        },
        asio::detached);
  }
  // Runs until the connect has ended or `limit` has passed.
  void RunUntilDone(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!result_ && Clock::now() < end) context_.run_one_until(end);
  }
  void RunFor(std::chrono::milliseconds period) { context_.run_for(period); }
  void Stop() { stop_.Request(); }
  // Sockets open now beyond those before the connect.
  int Sockets() const { return OpenSockets() - before_; }
  bool OutOfWork() const { return context_.stopped(); }
  const std::optional<helper::Result<helper::Connection>>& Result() const { return result_; }
  double Milliseconds() const { return std::chrono::duration<double, std::milli>(took_).count(); }

 private:
  asio::io_context context_;
  const helper::Endpoints endpoints_;
  helper::Stop stop_;
  const Clock::time_point start_ = Clock::now();
  Clock::duration took_{};
  int before_ = 0;
  std::optional<helper::Result<helper::Connection>> result_;
};

struct NamedCase {
  const char* name;
  std::optional<bool> six;  // the family of the connection made; none: the connect fails
  double atLeastMs, belowMs;
};
void PrintTo(const NamedCase& c, std::ostream* os) {
  *os << c.name;
}

class Connecting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = test_support::EnterPrivateNetwork();
    if (why_.empty()) why_ = test_support::MakeBlackHoles();
    if (why_.empty()) why_ = MakeUnansweredNeighbours();
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_FAIL() << "no network with black holes: " << why_;
  }
  static inline std::string why_;
};

enum class Kind { Open, Open6, Refused, Hole4, Hole6, FailsAt450 };

struct Case {
  const char* name;
  std::vector<Kind> addresses;
  bool connects;
  double atLeastMs, belowMs;
  asio::error::basic_errors failure = asio::error::connection_refused;  // when it does not connect
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Attempts : public Connecting, public ::testing::WithParamInterface<Case> {};

// Attempts start in order: the next at once when the one before fails, else after the delay,
// earlier ones going on; the first to connect wins and every other attempt is closed at once.
TEST_P(Attempts, StartInOrderAndTheFirstConnectionWins) {
  test_support::Listener open("127.0.0.1");
  test_support::Listener open6("::1");
  const test_support::Socket bound = BoundOnly();
  const std::uint16_t refused = bound.LocalPort();
  int hole = 2;
  helper::Endpoints endpoints;
  for (Kind kind : GetParam().addresses) {
    const std::string n = std::to_string(hole++);
    switch (kind) {
      case Kind::Open:
        endpoints.push_back(At("127.0.0.1", open.Port()));
        break;
      case Kind::Open6:
        endpoints.push_back(At("::1", open6.Port()));
        break;
      case Kind::FailsAt450:
        endpoints.push_back(At(("198.18.1." + n).c_str(), 80));
        break;
      case Kind::Refused:
        endpoints.push_back(At("127.0.0.1", refused));
        break;
      case Kind::Hole4:
        endpoints.push_back(At(("198.18.0." + n).c_str(), 80));
        break;
      case Kind::Hole6:
        endpoints.push_back(At(("fd00::" + n).c_str(), 80));
        break;
    }
  }
  Dialling dialling(endpoints);
  dialling.RunUntilDone(5s);
  ASSERT_TRUE(dialling.Result()) << "no result within 5 s";
  const auto& [conn, ec] = *dialling.Result();
  EXPECT_GE(dialling.Milliseconds(), GetParam().atLeastMs);
  EXPECT_LT(dialling.Milliseconds(), GetParam().belowMs);
  if (!GetParam().connects) {
    EXPECT_EQ(ec, GetParam().failure) << ec.message();
    EXPECT_EQ(dialling.Sockets(), 0);
    return;
  }
  ASSERT_FALSE(ec) << ec.message();
  const bool six = conn.remote_endpoint().address().is_v6();
  EXPECT_EQ(conn.remote_endpoint().port(), six ? open6.Port() : open.Port());
  EXPECT_TRUE((six ? open6 : open).Accept(1s));
  EXPECT_EQ(dialling.Sockets(), 1) << "an attempt that lost is still open";
  const int fd = const_cast<helper::Connection&>(conn).native_handle();
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Attempts,
    ::testing::Values(
        Case{"hole_then_open", {Kind::Hole4, Kind::Open}, true, 240, 1000},
        Case{"ipv6_hole_then_open", {Kind::Hole6, Kind::Open}, true, 240, 1000},
        Case{"two_holes_then_open", {Kind::Hole4, Kind::Hole6, Kind::Open}, true, 490, 1500},
        Case{"refused_then_open", {Kind::Refused, Kind::Open}, true, 0, 200},
        Case{"open_then_hole", {Kind::Open, Kind::Hole4}, true, 0, 200},
        Case{"hole_refused_open", {Kind::Hole4, Kind::Refused, Kind::Open}, true, 240, 1000},
        Case{"all_refused", {Kind::Refused, Kind::Refused}, false, 0, 200},
        // The families take turns, starting with the first address's: the first IPv4 address
        // is the second attempt, however many IPv6 addresses come before it, and the other way
        // round.
        Case{"three_ipv6_holes_then_ipv4",
             {Kind::Hole6, Kind::Hole6, Kind::Hole6, Kind::Open},
             true,
             240,
             490},
        Case{"two_ipv4_holes_then_ipv6", {Kind::Hole4, Kind::Hole4, Kind::Open6}, true, 240, 490},
        Case{"unanswered_neighbour_fails_at_450",
             {Kind::FailsAt450},
             false,
             440,
             600,
             asio::error::host_unreachable},
        // The first fails at 450 ms, while the second still waits: the third starts 250 ms after
        // the second, at 500 ms, not 250 ms after the failure.
        Case{"older_failure_moves_no_start",
             {Kind::FailsAt450, Kind::Hole4, Kind::Open},
             true,
             490,
             650}),
    [](const auto& info) { return std::string(info.param.name); });

// No timer of ours cuts an attempt short; a stop closes every one at once, and nothing of the
// connect is left: no descriptor, and no timer, operation or coroutine holding the context.
TEST_F(Connecting, AStopEndsEveryAttemptAndLeavesNothingBehind) {
  Dialling dialling({At("198.18.0.2", 80), At("fd00::2", 80), At("198.18.0.3", 80)});
  dialling.RunFor(1500ms);
  ASSERT_FALSE(dialling.Result()) << "a connect to black holes ended";
  EXPECT_EQ(dialling.Sockets(), 3) << "every attempt is still under way";
  // A destination may send at once, an urgent byte among its first: every attempt reads urgent
  // bytes in line before its connect.
  const std::vector<std::pair<int, int>> set(3, {1, 1});
  EXPECT_EQ(OptionsOfConnectsUnderWay(), set);
  dialling.Stop();
  dialling.RunUntilDone(500ms);
  ASSERT_TRUE(dialling.Result()) << "the stop did not end the connect";
  EXPECT_EQ(dialling.Result()->second, asio::error::operation_aborted);
  EXPECT_EQ(dialling.Sockets(), 0);
  dialling.RunFor(1s);
  EXPECT_TRUE(dialling.OutOfWork()) << "something of the connect still holds the context";
}

// A stop requested after the connect has returned reaches nothing of it: its waits leave no
// cancellation handler behind, which would point into their freed operations (the address
// sanitizer's build sees such a use). One address takes a single attempt; two take the race and
// its timer. The connection made stays as it was.
TEST_F(Connecting, AStopAfterTheConnectReachesNothingOfIt) {
  test_support::Listener open("127.0.0.1");
  const test_support::Socket bound = BoundOnly();
  const std::vector<helper::Endpoints> cases = {
      {At("127.0.0.1", open.Port())},
      {At("127.0.0.1", bound.LocalPort()), At("127.0.0.1", open.Port())}};
  for (const auto& endpoints : cases) {
    Dialling dialling(endpoints);
    dialling.RunUntilDone(1s);
    ASSERT_TRUE(dialling.Result());
    ASSERT_FALSE(dialling.Result()->second) << dialling.Result()->second.message();
    dialling.Stop();
    dialling.RunFor(50ms);
    test_support::Socket accepted = open.Accept(1s);
    auto& conn = const_cast<helper::Connection&>(dialling.Result()->first);
    std::error_code ec;
    asio::write(conn, asio::buffer("x", 1), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(accepted.Receive(1), test_support::Bytes{'x'});
  }
}

// One address: one attempt, which a stop ends too.
TEST_F(Connecting, AStopEndsASingleAttempt) {
  Dialling dialling({At("198.18.0.2", 80)});
  dialling.RunFor(300ms);
  EXPECT_EQ(dialling.Sockets(), 1);
  dialling.Stop();
  dialling.RunUntilDone(500ms);
  ASSERT_TRUE(dialling.Result());
  EXPECT_EQ(dialling.Result()->second, asio::error::operation_aborted);
  EXPECT_EQ(dialling.Sockets(), 0);
  dialling.RunFor(1s);
  EXPECT_TRUE(dialling.OutOfWork());
}

// Names whose families answer apart: the hosts file holds what answers at once, and the name
// server on 127.0.0.1 answers nothing, so a family missing from the file hangs for the
// resolver's second and then fails.
class NamedDial : public ::testing::TestWithParam<NamedCase> {
 protected:
  static void SetUpTestSuite() {
    why_ = test_support::EnterPrivateNetwork();
    if (why_.empty()) {
      why_ = test_support::UsePrivateResolver(
          "127.0.0.1 four.test\n::1 six.test\n127.0.0.1 both.test\n::1 both.test\n", 1);
    }
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_FAIL() << "no resolver of the test's own: " << why_;
    if (!nameServer_.Bound()) GTEST_FAIL() << "cannot listen on 127.0.0.1:53";
  }
  static inline std::string why_;
  test_support::SilentNameServer nameServer_;
};

// A family whose answer does not come delays nothing: the IPv4 addresses wait the resolution
// delay for IPv6's, the IPv6 ones none; with both at once IPv6 goes first; when both fail, so
// does the connect.
TEST_P(NamedDial, ConnectsAsSoonAsAFamilyAnswers) {
  test_support::Listener open6("::1");
  test_support::Listener open4("127.0.0.1", open6.Port());
  asio::io_context context;
  helper::Stop stop;
  const auto start = Clock::now();
  const std::string address = std::string(GetParam().name) + ":" + std::to_string(open6.Port());
  // The peer's address, as a connection cannot wait empty for the result.
  auto [peer, ec] = test_support::RunToEnd(
      context, [&]() -> helper::Task<helper::Result<asio::ip::tcp::endpoint>> {
        auto [conn, ec] = co_await helper::Dial(address, stop);
        std::error_code ignored;
        co_return std::pair{conn.remote_endpoint(ignored), ec};
      }());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GE(ms, GetParam().atLeastMs);
  EXPECT_LT(ms, GetParam().belowMs);
  if (!GetParam().six) {
    EXPECT_TRUE(ec);
    return;
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(peer.address().is_v6(), *GetParam().six) << peer;
}

INSTANTIATE_TEST_SUITE_P(Names, NamedDial,
                         ::testing::Values(NamedCase{"four.test", false, 48, 500},
                                           NamedCase{"six.test", true, 0, 45},
                                           NamedCase{"both.test", true, 0, 45},
                                           NamedCase{"none.test", std::nullopt, 900, 3000}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace

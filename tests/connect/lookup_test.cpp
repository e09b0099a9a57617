#include "helper/connect/lookup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "helper/connect/dial.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/private_resolver.hpp"

namespace {

using namespace std::chrono_literals;

helper::Result<helper::Endpoints> LookUp(const std::string& name) {
  asio::io_context context;
  return test_support::RunToEnd(context, [&]() -> helper::Task<helper::Result<helper::Endpoints>> {
    auto [ec, endpoints] =
        co_await helper::AsyncLookUp(name, 8080, helper::Family::Any, helper::use_nothrow);
    co_return std::pair{std::move(endpoints), ec};
  }());
}

// When no thread can be made, the lookup fails; the process goes on. First in this file: a child
// forked after lookups have run would inherit a record of threads that it does not have.
TEST(LookUp, FailsInsteadOfEndingTheProcessWhenNoThreadCanBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t child = ::fork();
  if (child == 0) {
    // An unprivileged user allowed no more processes than it has: no thread can start.
    rlimit none{0, 0};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      ::_exit(2);
    }
    auto [endpoints, ec] = LookUp("localhost");
    ::_exit(ec && endpoints.empty() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LookUp, ResolvesOffThreadAndResumesTheCaller) {
  auto [endpoints, ec] = LookUp("localhost");
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(endpoints.empty());
  for (const auto& e : endpoints) {
    EXPECT_TRUE(e.address().is_loopback()) << e;
    EXPECT_EQ(e.port(), 8080);
  }
  EXPECT_TRUE(LookUp("no-such-host.invalid").second);
}

// Lookups that hang: the resolver asks a name server that never answers and gives up after 2 s
// (time enough for a loaded, instrumented build to start the cap's threads first).
class HangingLookups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = test_support::EnterPrivateNetwork();
    if (why_.empty()) {
      why_ = test_support::UsePrivateResolver(
          "127.0.0.1 localhost\n198.18.0.7 named.test\nfd00::7 named.test\n", 2);
    }
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_FAIL() << "no resolver of the test's own: " << why_;
    if (!nameServer_.Bound()) GTEST_FAIL() << "cannot listen on 127.0.0.1:53";
  }

  // Starts a lookup of name whose end the test can see, and which the test can cancel.
  std::size_t Start(const std::string& name, std::uint16_t port = 80,
                    helper::Family family = helper::Family::IPv4) {
    const std::size_t i = cancels_.size();
    cancels_.emplace_back();
    ended_.emplace_back();
    answers_.emplace_back();
    helper::AsyncLookUp(
        name, port, family,
        asio::bind_cancellation_slot(
            cancels_.back().slot(),
            asio::bind_executor(context_, [this, i](std::error_code ec, helper::Endpoints found) {
              ended_[i] = ec;
              answers_[i] = std::move(found);
            })));
    return i;
  }
  // Starts lookups that hold every lookup thread until the resolver gives up.
  void FillTheCap() {
    for (std::size_t i = 0; i < helper::kLookupThreads; ++i) Start("busy-" + std::to_string(i));
    WaitForQueries(helper::kLookupThreads);
  }
  // Until count names have been asked for, or a second has passed.
  void WaitForQueries(std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (NamesQueried().size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
  }
  void Cancel(std::size_t i) { cancels_[i].emit(asio::cancellation_type::terminal); }
  // Runs the context until every lookup in [from, to) has ended, or the limit has passed.
  bool RunUntilEnded(std::size_t from, std::size_t to, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto ended = [&] {
      return std::all_of(ended_.begin() + from, ended_.begin() + to,
                         [](const auto& e) { return e.has_value(); });
    };
    while (!ended() && std::chrono::steady_clock::now() < end) {
      context_.restart();
      context_.run_for(10ms);
    }
    return ended();
  }
  std::size_t TimesQueried(const std::string& name) const {
    const auto names = nameServer_.Queried();
    return std::count(names.begin(), names.end(), name);
  }
  std::set<std::string> NamesQueried() const {
    const auto names = nameServer_.Queried();
    return {names.begin(), names.end()};
  }

  static inline std::string why_;
  test_support::SilentNameServer nameServer_;
  asio::io_context context_;
  std::deque<asio::cancellation_signal> cancels_;
  std::deque<std::optional<std::error_code>> ended_;
  std::deque<helper::Endpoints> answers_;
};

// Lookups of the same name and port at the same time are one lookup; a waiter that cancels ends at
// once and leaves the lookup to the others.
TEST_F(HangingLookups, AreSharedByWaitersForTheSameNameAndPort) {
  for (int i = 0; i < 20; ++i) Start("shared.test");
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < 10; ++i) Cancel(i);
  ASSERT_TRUE(RunUntilEnded(0, 10, 100ms)) << "a cancelled waiter was not ended at once";
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ended_[i], asio::error::operation_aborted);
  EXPECT_FALSE(RunUntilEnded(10, 20, 0ms)) << "the others ended with the cancelled ones";

  ASSERT_TRUE(RunUntilEnded(10, 20, 5s));
  for (std::size_t i = 10; i < 20; ++i) {
    EXPECT_TRUE(ended_[i] && *ended_[i] && *ended_[i] != asio::error::operation_aborted)
        << "waiter " << i << " did not get the resolver's failure";
  }
  // One lookup of one family asks once; twenty would ask twenty times.
  EXPECT_EQ(TimesQueried("shared.test"), 1u);
}

// Lookups beyond the cap wait in a queue; a queued one whose waiter cancels is dropped unrun,
// and the one behind it runs as soon as a thread is free.
TEST_F(HangingLookups, RunAtMostTheCapAtOnceAndDropCancelledOnesUnrun) {
  const std::size_t cap = helper::kLookupThreads;
  for (std::size_t i = 0; i < cap; ++i) Start("run-" + std::to_string(i) + ".test");
  for (std::size_t i = 0; i < 50; ++i) Start("dropped-" + std::to_string(i) + ".test");
  const std::size_t last = Start("last.test");
  WaitForQueries(cap);
  std::this_thread::sleep_for(300ms);  // time for a lookup beyond the cap to ask
  EXPECT_EQ(NamesQueried().size(), cap) << "not exactly the cap running";

  for (std::size_t i = cap; i < last; ++i) Cancel(i);
  ASSERT_TRUE(RunUntilEnded(cap, last, 100ms)) << "a cancelled queued lookup was not ended at once";
  EXPECT_FALSE(RunUntilEnded(0, cap, 0ms)) << "the running lookups ended early";

  // The running lookups give up; then the last one runs, and it alone.
  ASSERT_TRUE(RunUntilEnded(last, last + 1, 8s));
  EXPECT_NE(ended_[last], asio::error::operation_aborted);
  EXPECT_TRUE(RunUntilEnded(0, cap, 1s));
  const auto names = NamesQueried();
  EXPECT_EQ(names.size(), cap + 1);
  EXPECT_TRUE(names.count("last.test"));
  for (const auto& name : names) EXPECT_EQ(name.rfind("dropped-", 0), std::string::npos) << name;
}

}  // namespace

namespace {

// What must not be shared by two clients who ask at once: a lookup of the same name for another
// port (the answer carries the port) or for the other family, and a queued lookup whose first
// waiter leaves while another still waits for it. Queued behind a full set of threads, the
// lookups surely overlap.
TEST_F(HangingLookups, AreNotSharedAcrossPortsOrFamiliesNorEndedByAWaiterThatLeaves) {
  using helper::Family;
  FillTheCap();
  const std::size_t first = Start("named.test", 80);
  const std::size_t other = Start("named.test", 443);
  const std::size_t six = Start("named.test", 80, Family::IPv6);
  const std::size_t leaving = Start("named.test", 8080);
  const std::size_t staying = Start("named.test", 8080);
  Cancel(leaving);
  ASSERT_TRUE(RunUntilEnded(leaving, leaving + 1, 100ms));
  EXPECT_EQ(ended_[leaving], asio::error::operation_aborted);

  ASSERT_TRUE(RunUntilEnded(first, staying + 1, 5s));
  const std::tuple<std::size_t, const char*, std::uint16_t> expected[] = {
      {first, "198.18.0.7", 80},
      {other, "198.18.0.7", 443},
      {six, "fd00::7", 80},
      {staying, "198.18.0.7", 8080}};
  for (const auto& [i, address, port] : expected) {
    EXPECT_FALSE(*ended_[i]) << "waiter " << i << ": " << ended_[i]->message();
    ASSERT_EQ(answers_[i].size(), 1u) << "waiter " << i;
    EXPECT_EQ(answers_[i][0], asio::ip::tcp::endpoint(asio::ip::make_address(address), port));
  }
  EXPECT_TRUE(RunUntilEnded(0, first, 2s));
}

// Beyond the cap an IPv4 lookup counts as asked the resolution delay later: an IPv6 lookup asked
// just after it runs first, so that a burst of names gets the answers it connects with first.
TEST_F(HangingLookups, BeyondTheCapLetAnIPv6LookupAskedJustAfterAnIPv4OneGoFirst) {
  using helper::Family;
  const std::size_t early = Start("early.test");  // its thread is the first to come free
  WaitForQueries(1);
  std::this_thread::sleep_for(400ms);
  for (std::size_t i = 1; i < helper::kLookupThreads; ++i) Start("busy-" + std::to_string(i));
  WaitForQueries(helper::kLookupThreads);
  Start("four.test", 80, Family::IPv4);
  const std::size_t six = Start("six.test", 80, Family::IPv6);
  ASSERT_EQ(NamesQueried().size(), helper::kLookupThreads) << "a lookup beyond the cap ran";

  // The early lookup gives up; its thread takes the lookup due first, alone for 400 ms.
  ASSERT_TRUE(RunUntilEnded(early, early + 1, 4s));
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (NamesQueried().size() == helper::kLookupThreads &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(TimesQueried("six.test"), 1u);
  EXPECT_EQ(TimesQueried("four.test"), 0u) << "the IPv4 lookup went first";
  EXPECT_TRUE(RunUntilEnded(0, six + 1, 8s));
}

// A client that leaves while both lookups of its name wait in the queue takes both with it:
// neither runs when threads come free.
TEST_F(HangingLookups, AClientThatLeavesDropsBothOfItsQueuedLookups) {
  FillTheCap();
  helper::Stop stop;
  std::optional<std::error_code> dialled;
  asio::co_spawn(
      context_,
      [&]() -> helper::Task<void> {
        dialled = (co_await helper::Dial("gone.test:80", stop)).second;
      },
      asio::detached);
  context_.restart();
  context_.run_for(50ms);
  ASSERT_FALSE(dialled) << "the dial did not wait for its lookups";
  stop.Request();
  context_.run_for(50ms);
  ASSERT_TRUE(dialled) << "the stop did not end the dial at once";
  EXPECT_EQ(*dialled, asio::error::operation_aborted);

  ASSERT_TRUE(RunUntilEnded(0, helper::kLookupThreads, 5s));
  std::this_thread::sleep_for(300ms);  // time for a lookup left in the queue to ask
  EXPECT_EQ(TimesQueried("gone.test"), 0u);
}

}  // namespace

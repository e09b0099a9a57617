#include "helper/lookup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/memory_stream.hpp"

namespace {

helper::Result<helper::Endpoints> LookUp(const std::string& name) {
  asio::io_context context;
  return test_support::RunToEnd(context, [&]() -> helper::Task<helper::Result<helper::Endpoints>> {
    auto [ec, endpoints] = co_await helper::AsyncLookUp(name, 8080, helper::use_nothrow);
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

}  // namespace

// The far network comes down however a test ends: after a failed assertion nothing of it is left
// (folder, namespaces, link, processes, mounts), and the network of a test killed outright is
// taken down by the next one built.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/far/far_network.hpp"
#include "tests/support/server_process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace far {
namespace {

// Every kind of thing a network holds: a delayed host, loss, a black hole, a name server.
Layout Everything() {
  return {
      .hosts =
          {{.name = "far", .addresses = {"198.18.0.2", "fd00::2"}, .delayMs = 5, .lossPercent = 1},
           {.name = "dns", .addresses = {"198.18.0.53"}, .delayMs = 5, .nameServer = true}},
      .blackHoles = {"fd00::2"},
      .names = {{"far.test", {"fd00::2", "198.18.0.2"}}}};
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// What is still there of the network whose folder was `state`.
std::vector<std::string> Leftovers(const std::string& state) {
  const std::string prefix = std::filesystem::path(state).filename();
  std::vector<std::string> left;
  if (std::filesystem::exists(state)) left.push_back("folder " + state);
  for (const auto& e : std::filesystem::directory_iterator("/run/netns")) {
    if (e.path().filename().string().rfind(prefix + "-", 0) == 0) left.push_back(e.path());
  }
  if (RunCommand({"ip", "link", "show", prefix}).first) left.push_back("link " + prefix);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = Slurp(e.path() / "cmdline");
    if (cmdline.find(state) != std::string::npos) left.push_back("process " + e.path().string());
  }
  if (Slurp("/proc/self/mountinfo").find(state) != std::string::npos) left.push_back("mounts");
  return left;
}

TEST(FarTeardown, AFailedTestLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  static std::string state, error;
  EXPECT_NONFATAL_FAILURE(
      {
        Network network(Everything());
        state = network.State();
        error = network.Error();
        test_support::ServerProcess server;  // the program under test, as in every far test
        ADD_FAILURE() << "planted failure, with state " << network.Error();
      },
      "planted failure");
  ASSERT_FALSE(state.empty()) << "the network was never built: " << error;
  EXPECT_EQ(Leftovers(state), std::vector<std::string>{});
}

TEST(FarTeardown, ANetworkWhoseTestWasKilledGoesWhenTheNextIsBuilt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto* abandoned = new Network(Everything());  // never destroyed: the process dies first
    const std::string line = abandoned->State() + "\n" + abandoned->Error();
    (void)!::write(out[1], line.data(), line.size());
    ::raise(SIGKILL);
  }
  ::close(out[1]);
  char text[256] = "";
  const ssize_t n = ::read(out[0], text, sizeof text - 1);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  const std::string written(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string state = written.substr(0, written.find('\n'));
  ASSERT_FALSE(state.empty()) << "the killed test built no network: "
                              << written.substr(written.find('\n') + 1);
  // Its namespaces, processes and folder are still there now (unless a test running beside this
  // one has just built a network, and so taken them down already).

  Network next({.hosts = {{.name = "near", .addresses = {"198.18.0.2"}}}});
  ASSERT_EQ(next.Error(), "");
  EXPECT_EQ(Leftovers(state), std::vector<std::string>{});
}

}  // namespace
}  // namespace far

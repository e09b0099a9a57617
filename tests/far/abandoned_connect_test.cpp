// A client that gives up while every attempt still waits on a black hole takes all of them with
// it: the proxy's sockets go back to where they were. (Sockets, not every descriptor: a
// sanitizer's runtime opens and closes files of its own meanwhile.)
#include <cstdlib>
#include <thread>

#include "tests/far/far_test.hpp"
#include "tests/support/process_view.hpp"

namespace far {
namespace {

using test_support::CountDescriptors;

const std::string kName = "dead.far.test";
const std::vector<std::string> kDead = {"198.18.0.4", "198.18.0.5", "fd00::2"};

class AbandonedConnect : public FarTest {
 protected:
  void SetUp() override {
    if (const char* command = std::getenv("PROXY_COMMAND"); command && *command) {
      GTEST_SKIP() << "counts the descriptors of server-linux itself";
    }
    FarTest::SetUp();
  }

  Layout NetworkLayout() const override {
    return {.hosts = {{.name = "near", .addresses = kDead},
                      {.name = "dns", .addresses = {"198.18.0.53"}, .nameServer = true}},
            .blackHoles = kDead,
            .names = {{kName, kDead}}};
  }
};

// `before` may still count a connection the proxy is ending (under emulation the end of the start
// check's can take a while), so what goes with the client is measured from the count with it.
TEST_F(AbandonedConnect, EveryAttemptEndsWhenTheClientGoes) {
  const pid_t pid = server_->Pid();
  const int before = CountDescriptors(pid).sockets;

  Socket client = Negotiated();
  ASSERT_TRUE(client.SendAll(test_support::NameRequest(1, kName, 8080)));
  EXPECT_TRUE(client.StaysQuiet(1500ms)) << "a reply, though every address is a black hole";
  // The client's connection and one attempt for each address, all still waiting.
  const int during = CountDescriptors(pid).sockets;
  const int gone = 1 + static_cast<int>(kDead.size());

  client.Close();
  int after = CountDescriptors(pid).sockets;
  for (int i = 0; i < 100 && (during - after < gone || after > before); ++i) {
    std::this_thread::sleep_for(20ms);
    after = CountDescriptors(pid).sockets;
  }
  EXPECT_GE(during - after, gone) << "sockets left 2 s after the client went";
  EXPECT_LE(after, before);
}

}  // namespace
}  // namespace far

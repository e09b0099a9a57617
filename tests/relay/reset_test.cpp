#include "helper/relay/reset.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "helper/helper.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/net.hpp"

namespace {

using test_support::Bytes;
using test_support::StreamEnd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How the peer takes what was written to it.
enum class Peer { ReadsLate, ReadsNothing, ReadsSlowly };

struct ResetCase {
  const char* name;
  Peer peer;
  std::chrono::milliseconds writingFor;  // how long `writing` stays true
  // When the reset may come, from the start of the wait.
  std::chrono::milliseconds earliest, latest;
  bool everyByte;  // whether the peer gets every byte written before the reset
};

void PrintTo(const ResetCase& c, std::ostream* out) {
  *out << c.name;
}

// `conn` holds more than its peer's small window takes; the peer is a plain socket.
class ResetOnceTaken : public ::testing::TestWithParam<ResetCase> {
 protected:
  void SetUp() override {
    helper::PrepareProcess();
    helper::Listener acceptor(context_, {asio::ip::address_v4::loopback(), 0});
    peer_ = test_support::Connect("127.0.0.1", acceptor.local_endpoint().port());
    const int small = 16384;
    ::setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    acceptor.accept(conn_);
    conn_.non_blocking(true);
    // What the connection takes at once, up to a few times the peer's window.
    const Bytes chunk = test_support::RandomBytes(4096, 70);
    std::error_code ec;
    while (written_.size() < 256 * 1024) {
      const std::size_t n = conn_.write_some(asio::buffer(chunk), ec);
      if (ec) break;
      written_.insert(written_.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    }
    ASSERT_GT(helper::Untaken(conn_), 128u * 1024) << "the peer took too much at once";
  }

  asio::io_context context_;
  helper::Connection conn_{context_};
  test_support::Socket peer_;
  Bytes written_;
};

TEST_P(ResetOnceTaken, WaitsForThePeerWithinItsBoundsThenResets) {
  const ResetCase& c = GetParam();
  std::atomic<bool> resetDone{false};
  Bytes got;
  StreamEnd end = StreamEnd::None;
  std::thread peer([&] {
    if (c.peer == Peer::ReadsLate) std::this_thread::sleep_for(150ms);
    if (c.peer == Peer::ReadsNothing) {
      while (!resetDone) std::this_thread::sleep_for(10ms);
    }
    // 4 KiB every 20 ms, read as it comes, until the stream ends or fails.
    for (auto until = Clock::now() + 5s; c.peer == Peer::ReadsSlowly && Clock::now() < until;) {
      std::uint8_t part[4096];
      const ssize_t n = ::recv(peer_.fd(), part, sizeof part, MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), part, part + n);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        end = n == 0 ? StreamEnd::Clean : StreamEnd::Reset;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    const Bytes rest = peer_.ReceiveUntilEnd(&end);
    got.insert(got.end(), rest.begin(), rest.end());
  });
  const auto start = Clock::now();
  // The writer stops on the connection's own thread, as the relay's upload does.
  bool writing = c.writingFor > 0ms;
  asio::steady_timer writerDone(context_, c.writingFor);
  writerDone.async_wait([&](std::error_code) { writing = false; });
  Clock::duration lasted{};
  test_support::RunToEnd(context_, [&]() -> helper::Task<bool> {
    co_await helper::ResetOnceTaken(conn_, writing, 300ms, 1s);
    lasted = Clock::now() - start;
    co_return true;
  }());
  resetDone = true;
  peer.join();

  EXPECT_FALSE(conn_.is_open());
  EXPECT_GE(lasted, c.earliest);
  EXPECT_LE(lasted, c.latest);
  EXPECT_EQ(end, StreamEnd::Reset);
  EXPECT_EQ(got == written_, c.everyByte) << got.size() << " of " << written_.size() << " bytes";
}

// Bounds of 300 ms quiet and 1 s in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResetOnceTaken,
    ::testing::Values(
        ResetCase{"PeerThatTakesEverythingGetsItAll", Peer::ReadsLate, 0ms, 150ms, 700ms, true},
        ResetCase{"StillWritingHoldsTheResetUp", Peer::ReadsLate, 250ms, 250ms, 700ms, true},
        ResetCase{"PeerThatTakesNothingHoldsItUpForTheQuietBound", Peer::ReadsNothing, 0ms, 300ms,
                  700ms, false},
        ResetCase{"PeerThatTakesSlowlyHoldsItUpForTheLongestBound", Peer::ReadsSlowly, 0ms, 1s,
                  1400ms, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace

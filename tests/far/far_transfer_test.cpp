// Bulk data over a path with a 40 ms round trip, jitter and 0.5% loss each way arrives intact
// through the proxy, and a destination that ends right after sending loses nothing of it.
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "tests/far/far_test.hpp"

namespace far {
namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kFar = "198.18.0.2";

Layout LossyPath() {
  return {
      .hosts = {
          {.name = "far", .addresses = {kFar}, .delayMs = 20, .jitterMs = 3, .lossPercent = 0.5}}};
}

// What arrived of `expected`: how many bytes before the first that differs or the stream's end,
// whether all of it came, and whether the stream then ended (within the time the test allows).
struct Arrival {
  std::size_t matching = 0;
  bool complete = false;
  bool endedAfter = false;
};

// Nothing for this long means the transfer has stopped.
constexpr auto kStall = 10s;

struct Reading {
  std::chrono::seconds limit;
  bool untilEnd = true;                // after the last byte, wait for the end of stream
  std::chrono::milliseconds pause{0};  // between reads, for a slow reader
  std::size_t chunk = 1 << 20;
};

Arrival ReceiveExactly(const Socket& s, const Bytes& expected, const Reading& how) {
  Arrival a;
  const auto deadline = std::chrono::steady_clock::now() + how.limit;
  std::vector<std::uint8_t> chunk(how.chunk);
  pollfd p{s.fd(), POLLIN, 0};
  auto lastByte = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < std::min(deadline, lastByte + kStall) &&
         !(a.complete && !how.untilEnd)) {
    std::this_thread::sleep_for(how.pause);
    if (::poll(&p, 1, 100) <= 0) continue;
    lastByte = std::chrono::steady_clock::now();
    const ssize_t n = ::recv(s.fd(), chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      a.endedAfter = a.complete;
      return a;
    }
    const std::size_t room = expected.size() - a.matching;
    const auto got = std::min(static_cast<std::size_t>(n), room);
    const auto at =
        std::mismatch(chunk.begin(), chunk.begin() + got, expected.begin() + a.matching);
    a.matching += static_cast<std::size_t>(at.first - chunk.begin());
    if (at.first != chunk.begin() + got || static_cast<std::size_t>(n) > room) return a;
    a.complete = a.matching == expected.size();
  }
  return a;
}

// Reads and drops everything until the peer ends its stream.
void Discard(const Socket& s, const std::atomic<bool>& stopping) {
  std::vector<std::uint8_t> chunk(1 << 16);
  pollfd p{s.fd(), POLLIN, 0};
  while (!stopping) {
    if (::poll(&p, 1, 50) > 0 && ::recv(s.fd(), chunk.data(), chunk.size(), 0) <= 0) return;
  }
}

// Ends a send or receive that another thread is blocked in, when the transfer has stopped.
void Unblock(const Socket& s) {
  ::shutdown(s.fd(), SHUT_RDWR);
}

std::string Describe(const Arrival& a, std::size_t size) {
  return std::to_string(a.matching) + " of " + std::to_string(size) + " bytes matched" +
         (a.complete ? (a.endedAfter ? ", then end of stream" : ", no end of stream") : "");
}

class FarTransfer : public FarTest {
 protected:
  Layout NetworkLayout() const override { return LossyPath(); }
};

TEST_F(FarTransfer, SixtyFourMebibytesEachWayAtOnceArriveIntact) {
  const Bytes up = test_support::RandomBytes(64 << 20, 1);
  const Bytes down = test_support::RandomBytes(64 << 20, 2);
  Arrival atDestination;
  Served().Serve(network_->ListenOn("far", kFar, kPort), [&](Socket& s, const auto&) {
    std::thread sender([&] { s.SendAll(down); });
    atDestination = ReceiveExactly(s, up, {.limit = 120s, .untilEnd = false});
    if (!atDestination.complete) Unblock(s);
    sender.join();
    // Both directions are done: the close is an orderly end of stream.
  });

  const auto start = std::chrono::steady_clock::now();
  Socket client = Open(test_support::IPv4Request(1, kFar, kPort));
  std::thread uploader([&] { client.SendAll(up); });
  const Arrival atClient = ReceiveExactly(client, down, {.limit = 120s});
  if (!atClient.complete) Unblock(client);
  uploader.join();
  destinations_.reset();  // the destination has finished with what it received
  std::printf("64 MiB each way over the lossy path in %.1f s\n", MillisecondsSince(start) / 1000);

  EXPECT_TRUE(atDestination.complete) << "upload: " << Describe(atDestination, up.size());
  EXPECT_TRUE(atClient.complete && atClient.endedAfter)
      << "download: " << Describe(atClient, down.size());
}

// The destination sends 8 MiB and ends its side at once, with the client quiet or still sending.
struct EndCase {
  const char* label;
  bool clientUploads;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.label;
}

class DestinationEndsAfterSending : public FarTest, public ::testing::WithParamInterface<EndCase> {
 protected:
  Layout NetworkLayout() const override { return LossyPath(); }
};

TEST_P(DestinationEndsAfterSending, ClientGetsEverythingThenTheEnd) {
  const Bytes answer = test_support::RandomBytes(8 << 20, 3);
  const bool uploads = GetParam().clientUploads;
  Served().Serve(network_->ListenOn("far", kFar, kPort), [&](Socket& s, const auto& stopping) {
    if (!uploads) {
      s.SendAll(answer);
      return;  // closed at once
    }
    // As a server that answers an upload early: it ends its sending side and reads on, so that
    // its own close never resets what it sent.
    std::thread reader([&] { Discard(s, stopping); });
    s.SendAll(answer);
    s.ShutdownWrite();
    reader.join();
  });

  Socket client = Open(test_support::IPv4Request(1, kFar, kPort));
  std::atomic<bool> done{false};
  std::thread uploader([&] {
    const Bytes block = test_support::RandomBytes(64 << 10, 4);
    for (int i = 0; uploads && !done && i < 1024 && client.SendAll(block); ++i) {
    }
  });
  // A slow reader: when the destination's end arrives, much of its answer still waits in the
  // proxy for the client.
  const Arrival arrival =
      ReceiveExactly(client, answer, {.limit = 60s, .pause = 2ms, .chunk = 16 << 10});
  done = true;
  Unblock(client);
  uploader.join();
  EXPECT_TRUE(arrival.complete && arrival.endedAfter) << Describe(arrival, answer.size());
}

INSTANTIATE_TEST_SUITE_P(Client, DestinationEndsAfterSending,
                         ::testing::Values(EndCase{"Quiet", false},
                                           EndCase{"StillUploading", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace far

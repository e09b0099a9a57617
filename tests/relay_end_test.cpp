// How a relay ends, against the running program: a destination that ends its stream while the
// client is still sending has every byte delivered, then an end of stream; the client's
// connection stays until the client ends it; a destination that resets ends the relay at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/support/process_view.hpp"
#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

// Reads at about `bytesPerSecond` until the stream ends; `between` runs after every chunk.
Bytes ReadSlowly(
    const Socket& s, double bytesPerSecond, StreamEnd* end,
    const std::function<void()>& between = [] {}) {
  Bytes got;
  std::uint8_t chunk[64 * 1024];
  const auto start = Clock::now();
  const auto deadline = start + 30s;
  *end = StreamEnd::None;
  while (Clock::now() < deadline) {
    if (s.StaysQuiet(1s)) continue;
    const ssize_t n = ::recv(s.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      *end = n == 0 ? StreamEnd::Clean : StreamEnd::Reset;
      break;
    }
    got.insert(got.end(), chunk, chunk + n);
    between();
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(got.size()) / bytesPerSecond)));
  }
  return got;
}

// Reads and drops everything until the stream ends.
void DropToEnd(const Socket& s) {
  std::uint8_t chunk[64 * 1024];
  while (!s.StaysQuiet(30s) && ::recv(s.fd(), chunk, sizeof chunk, 0) > 0) {
  }
}

// True when the peer has reset the connection: what a proxy that closed its end with the
// client's bytes unread, or that closes it while the client goes on sending, causes.
bool WasReset(const Socket& s) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  return error != 0;
}

// The client sends without pause, in the background, until told to stop or a send fails.
class Uploader {
 public:
  explicit Uploader(const Socket& s) : socket_(s) {
    const timeval patience{20, 0};  // a proxy that stops reading fails the test, never hangs it
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  }
  ~Uploader() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      const Bytes chunk = RandomBytes(64 * 1024, 21);
      while (!stop_ && socket_.SendAll(chunk)) sent_ += chunk.size();
      failed_ = !stop_;
      if (failed_) error_ = errno;
    });
  }
  // Whether a send failed before the stop.
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failed_;
  }
  std::size_t Sent() const { return sent_; }
  // The error of the send that failed.
  int Error() const { return error_; }

 private:
  const Socket& socket_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> error_{0};
  std::thread thread_;
};

using RelayEnd = RelayTest;

// The destination reads the upload, answers and ends its side while the client keeps
// uploading and reads slowly: an HTTP server that refuses an upload early does this.
TEST_F(RelayEnd, DestinationEndingItsSideWhileTheClientUploadsDeliversEveryByteThenTheEnd) {
  Connect();
  const Bytes answer = RandomBytes(8 * kMiB, 22);
  std::thread destination([&] {
    std::thread reader([&] { DropToEnd(destination_); });
    destination_.SendAll(answer);
    destination_.ShutdownWrite();
    reader.join();  // the proxy's close of the outbound connection ends the upload
    destination_.Close();
  });
  Uploader upload(client_);
  upload.Start();
  StreamEnd end;
  const Bytes got = ReadSlowly(client_, 20.0 * kMiB, &end);
  const bool uploadFailed = upload.Stop();
  destination.join();

  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_EQ(end, StreamEnd::Clean);
  EXPECT_FALSE(uploadFailed || WasReset(client_)) << "the proxy reset the client's connection";
  EXPECT_GT(upload.Sent(), 0u);
  ExpectServerSockets(1);  // the client's connection stays until the client ends it
  client_.Close();
  ExpectServerSockets(0);
}

// The destination reads nothing and closes at once, so the client starts its upload only once the
// destination's system has sent everything: upload bytes that reached the closed socket earlier
// would make it reset and drop what it still holds. Those that reach it later make it reset too,
// after its end of stream, which must not cost the client any byte.
TEST_F(RelayEnd, DestinationClosingAtOnceWhileTheClientUploadsDeliversEveryByteThenTheEnd) {
  Connect();
  const int small = 64 * 1024;  // the bulk of what is on its way waits in the proxy
  ::setsockopt(client_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::uint16_t outboundPort = destination_.PeerPort();
  const timeval patience{30, 0};  // a proxy that stops reading fails the test, never hangs it
  ::setsockopt(destination_.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const Bytes answer = RandomBytes(32 * kMiB, 23);
  std::thread destination([&] {
    destination_.SendAll(answer);
    destination_.Close();
  });
  const auto allSent = [&] {
    const auto entry = FindTcp(listener_.Port(), outboundPort);
    return !entry || entry->state == 5 || entry->state == 6;  // its end acknowledged
  };
  Uploader upload(client_);
  bool uploading = false;
  StreamEnd end;
  const Bytes got = ReadSlowly(client_, 40.0 * kMiB, &end, [&] {
    if (!uploading && allSent()) {
      upload.Start();
      uploading = true;
    }
  });
  const bool uploadFailed = upload.Stop();
  destination.join();

  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_EQ(end, StreamEnd::Clean);
  EXPECT_TRUE(uploading) << "the destination never finished sending";
  EXPECT_FALSE(uploadFailed || WasReset(client_)) << "the proxy reset the client's connection";
  client_.Close();
  ExpectServerSockets(0);
}

// A client that neither reads nor closes keeps its connection, with what is queued for it; what
// it sends meanwhile is dropped without a reset. The destination reads until the proxy closes.
TEST_F(RelayEnd, ClientThatNeitherReadsNorClosesKeepsItsConnectionAndItsBytes) {
  Connect();
  const Bytes answer = RandomBytes(kMiB, 24);
  std::thread destination([&] {
    destination_.SendAll(answer);
    destination_.ShutdownWrite();
    DropToEnd(destination_);
    destination_.Close();
  });
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client_.SendAll(RandomBytes(16 * 1024, 25 + i)));
    std::this_thread::sleep_for(100ms);
  }
  destination.join();      // the outbound connection is closed
  ExpectServerSockets(1);  // the client's is not

  bool ended = false;
  const Bytes got = client_.ReceiveToEnd(&ended);
  EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes";
  EXPECT_TRUE(ended);
  EXPECT_TRUE(client_.SendAll(Bytes(1000, 1)));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(WasReset(client_)) << "the proxy closed the client's connection before its end";
  client_.Close();
  ExpectServerSockets(0);
}

// A reset is no end of stream: the client's connection is reset at once, not held open for an
// end from the client; also when the client is uploading, and the write of its bytes is what
// meets the reset first.
TEST_F(RelayEnd, DestinationThatResetsEndsTheClientsConnectionAtOnce) {
  for (const bool uploading : {false, true}) {
    SCOPED_TRACE(uploading ? "client uploading" : "client silent");
    Connect();
    ASSERT_TRUE(destination_.SendAll(Bytes{1, 2, 3}));
    ASSERT_EQ(client_.Receive(3), (Bytes{1, 2, 3}));
    Uploader upload(client_);
    if (uploading) {
      upload.Start();
      destination_.Receive(kMiB);
    }
    destination_.Reset();
    StreamEnd end;
    client_.ReceiveUntilEnd(&end);
    ExpectServerSockets(0);
    // The proxy's end of the connection is gone: what the client sends now is refused.
    client_.SendAll(Bytes(1000, 1));
    std::this_thread::sleep_for(100ms);
    if (ServerLinux()) {
      EXPECT_TRUE(WasReset(client_) || !client_.SendAll(Bytes(1000, 1)));
    }
    if (uploading) {
      EXPECT_TRUE(upload.Stop()) << "the client's upload never failed";
    }
    EXPECT_NE(end, StreamEnd::None) << "the client's connection stayed";
    // The client's system reports the reset once: to the send, when the upload meets it first
    // (while the connection was open: a reset after an end of stream fails a send as EPIPE).
    // Under Wine the Windows program mostly reads the destination's reset as an end of stream.
    if (!ServerProcess::IsWindowsProgram()) {
      EXPECT_TRUE(end == StreamEnd::Reset || upload.Error() == ECONNRESET)
          << "no reset: " << (end == StreamEnd::Clean ? "an end of stream" : "nothing");
    }
  }
}

// The drain after the destination's end is bounded, as a lingering close: it ends once the client
// has sent nothing for 5 s, or 30 s after it began however steadily the client sends, and the
// client's connection is then closed: what the client sends after that is answered by a reset.
// An uploader that reads only at the end thus learns that its bytes went nowhere. Side by side.
TEST_F(RelayEnd, DrainAfterTheDestinationsEndEndsAfterFiveQuietSecondsOrThirtyInAll) {
  Connect();  // the client that goes quiet
  Session steady = OpenSession();
  for (Socket* destination : {&destination_, &steady.destination}) {
    ASSERT_TRUE(destination->SendAll(Bytes{7, 7, 7}));
    destination->Close();
  }

  std::thread quiet([&] {
    bool ended = false;
    EXPECT_EQ(client_.ReceiveToEnd(&ended), (Bytes{7, 7, 7}));
    EXPECT_TRUE(ended);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(client_.SendAll(RandomBytes(1000, 40 + i)));
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(6s);
    ExpectServerSockets(1, 1s);  // the steady client's: this one is closed without a byte more
    client_.SendAll(Bytes{1});
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(WasReset(client_) || !client_.SendAll(Bytes{1}))
        << "the client's connection is still open after 6 s of quiet";
  });

  EXPECT_EQ(steady.client.Receive(3), (Bytes{7, 7, 7}));
  EXPECT_TRUE(steady.client.SeesEnd()) << "no end of stream";
  const auto drainBegan = Clock::now();
  const timeval patience{5, 0};
  ::setsockopt(steady.client.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const Bytes chunk = RandomBytes(16 * 1024, 44);
  while (Clock::now() < drainBegan + 45s && steady.client.SendAll(chunk)) {
    std::this_thread::sleep_for(10ms);
  }
  const auto lasted = std::chrono::duration<double>(Clock::now() - drainBegan).count();
  quiet.join();
  EXPECT_GT(lasted, 25.0) << "the drain ended before its 30 s while bytes still came";
  EXPECT_LT(lasted, 40.0) << "the drain was not ended";
  ExpectServerSockets(0);
}

// The drain after the destination's end ends at the client's end of stream, with no wait for a
// bound, and spins on nothing meanwhile: the end comes while the drain waits, after bytes that
// it has dropped.
TEST_F(RelayEnd, DrainEndsAtTheClientsEndOfStream) {
  Connect();
  ASSERT_TRUE(destination_.SendAll(Bytes{7, 7, 7}));
  destination_.Close();
  bool ended = false;
  EXPECT_EQ(client_.ReceiveToEnd(&ended), (Bytes{7, 7, 7}));
  EXPECT_TRUE(ended);
  ASSERT_TRUE(client_.SendAll(RandomBytes(1000, 45)));
  std::this_thread::sleep_for(200ms);
  const auto cpuBefore = CpuTime(server_->Pid());
  client_.ShutdownWrite();
  ExpectServerSockets(0, 1s);
  std::this_thread::sleep_for(1s);
  EXPECT_LT((CpuTime(server_->Pid()) - cpuBefore).count(), 250) << "the drain spins";
}

// A reset passed on waits for the client to take what came before it, but a client that takes
// nothing holds it up for the quiet bound only (5 s): then its connection is reset, and what it
// had not yet taken is gone.
TEST_F(RelayEnd, ResetWaitsForAClientThatTakesNothingForFiveSecondsOnly) {
  if (ServerProcess::IsWindowsProgram()) GTEST_SKIP() << "the Windows program does not wait";
  const int small = 16384;
  Connect();
  ::setsockopt(client_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const Bytes sent = RandomBytes(48 * 1024, 46);
  ASSERT_TRUE(destination_.SendAll(sent));
  ASSERT_TRUE(destination_.WaitTaken());
  destination_.Reset();
  std::this_thread::sleep_for(3s);
  ExpectServerSockets(1, 0ms);  // still waiting for the client
  ExpectServerSockets(0, 4s);
  StreamEnd end;
  const Bytes got = client_.ReceiveUntilEnd(&end);
  EXPECT_LT(got.size(), sent.size());
  EXPECT_EQ(end, StreamEnd::Reset);
}

// Each end as a direct connection gives it: one side sends, waits until the other end of its
// connection has acknowledged every byte, and then resets or closes. The other side reads only
// after that, so that whatever the proxy holds of those bytes must wait for it; it gets every
// byte, then a reset for a reset and an end of stream for an end.
struct EndCase {
  const char* name;
  bool destinationEnds;  // else the client
  std::size_t sentFirst;
  bool resets;  // else it closes
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.name;
}

enum class Path { Proxy, Direct };

const char* PathName(Path path) {
  return path == Path::Proxy ? "Proxy" : "Direct";
}

void PrintTo(Path path, std::ostream* out) {
  *out << PathName(path);
}

class Ends : public RelayTest, public ::testing::WithParamInterface<std::tuple<Path, EndCase>> {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    direct_ = std::get<0>(GetParam()) == Path::Direct;
    if (!direct_) return Connect();
    client_ = test_support::Connect("127.0.0.1", listener_.Port());
    destination_ = listener_.Accept();
    ASSERT_TRUE(client_ && destination_);
  }
  bool direct_ = false;
};

TEST_P(Ends, ArriveAsOnADirectConnectionAfterEveryByteSentBefore) {
  const EndCase& c = std::get<1>(GetParam());
  const bool windowsProgram = !direct_ && ServerProcess::IsWindowsProgram();
  if (windowsProgram && c.destinationEnds && c.resets) {
    GTEST_SKIP() << "Wine reports most resets of the destination to the Windows program's read "
                    "as an end of stream (see the README)";
  }
  Socket& ending = c.destinationEnds ? destination_ : client_;
  const Socket& other = c.destinationEnds ? client_ : destination_;
  // A direct connection's receiver takes bytes only as it reads, and the Windows program's
  // sockets tell it only that the system has taken its writes (see the README): those receivers
  // read from the start.
  const bool readsFirst = direct_ || windowsProgram;
  // A small window: at the end, much of what the proxy relays still waits in its send queue.
  const int small = 16384;
  ::setsockopt(other.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  StreamEnd end = StreamEnd::None;
  std::promise<void> ended;
  auto received = std::async(std::launch::async, [&, endedNow = ended.get_future()] {
    if (!readsFirst) endedNow.wait_for(20s);
    return other.ReceiveUntilEnd(&end, 20s);
  });
  const Bytes sent = RandomBytes(c.sentFirst, 60);
  EXPECT_TRUE(ending.SendAll(sent));
  EXPECT_TRUE(ending.WaitTaken()) << "the bytes were not acknowledged";
  c.resets ? ending.Reset() : ending.Close();
  ended.set_value();
  const Bytes got = received.get();

  // The Windows program resets as soon as the system has taken its writes: what the peer had not
  // yet taken is lost, what it got is in order.
  if (windowsProgram && c.resets) {
    EXPECT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
  } else {
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
  EXPECT_EQ(end, c.resets ? StreamEnd::Reset : StreamEnd::Clean);
  if (!direct_ && !c.resets) {
    client_.Close();  // the client's connection stays until the client ends it
  }
  ExpectServerSockets(0);
}

const EndCase kEnds[] = {
    {"DestinationResetsAtOnce", true, 0, true},
    {"DestinationSendsThenResets", true, 200000, true},
    {"ClientResetsAtOnce", false, 0, true},
    {"ClientSendsThenResets", false, 200000, true},
    {"DestinationSendsThenCloses", true, 200000, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ends,
                         ::testing::Combine(::testing::Values(Path::Proxy, Path::Direct),
                                            ::testing::ValuesIn(kEnds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Path::Proxy ? "Proxy"
                                                                                     : "Direct") +
                                  "_" + std::get<1>(info.param).name;
                         });

}  // namespace

// Urgent (out-of-band) data through the relay, each way: the receiver sees what it sees over a
// direct connection, and the proxy neither stalls nor spins at the urgent mark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include <future>
#include <string>
#include <thread>

#include "tests/support/process_view.hpp"
#include "tests/support/proxy_fixture.hpp"

namespace {

using namespace test_support;

// Waits until at least n bytes can be read.
bool WaitQueued(const Socket& s, int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int queued = 0;
  while (::ioctl(s.fd(), FIONREAD, &queued) == 0 && queued < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return queued >= n;
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Upload: the client sends, the destination receives. Download: the other way. Direct: the same
// two sockets without the proxy between them, to show what the receiver sees there.
enum class Way { Upload, Download, Direct };

const char* WayName(Way way) {
  static const char* const kWays[] = {"Upload", "Download", "Direct"};
  return kWays[static_cast<int>(way)];
}

void PrintTo(Way way, std::ostream* out) {
  *out << WayName(way);
}

struct UrgentCase {
  const char* name;
  Bytes before;  // sent in line
  std::uint8_t urgent = 'X';
  Bytes after;  // sent in line behind the urgent byte
  // `after` is sent only once the receiver has taken the urgent byte: the urgent byte alone must
  // go through, with nothing behind it to wake the relay.
  bool afterOnceTaken = false;
  bool endsAfter = false;  // the sender ends its stream right behind everything
};

void PrintTo(const UrgentCase& c, std::ostream* out) {
  *out << c.name;
}

// The proxy's CPU time and the wall time from its construction.
class CpuWatch {
 public:
  explicit CpuWatch(pid_t pid)
      : pid_(pid), cpu_(CpuTime(pid)), wall_(std::chrono::steady_clock::now()) {}
  // A worker that spins at the mark burns as much CPU as the test waits; a relay that waits for
  // readiness uses little of it. A fault check, not a measure of speed.
  void ExpectNoSpin() const {
    const auto cpu = CpuTime(pid_) - cpu_;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - wall_);
    EXPECT_LT(cpu.count(), wall.count() / 4 + 100)
        << "the proxy used " << cpu.count() << " ms of CPU in " << wall.count() << " ms";
  }

 private:
  pid_t pid_;
  std::chrono::milliseconds cpu_;
  std::chrono::steady_clock::time_point wall_;
};

// A sender and a receiver, through the proxy one way or the other, or connected directly.
class UrgentRelay : public RelayTest {
 protected:
  void Open(Way way) {
    way_ = way;
    if (way == Way::Direct) {
      client_ = test_support::Connect("127.0.0.1", listener_.Port());
      destination_ = listener_.Accept();
    } else {
      Connect();
    }
    ASSERT_TRUE(client_ && destination_);
  }
  const Socket& sender() const { return way_ == Way::Download ? destination_ : client_; }
  const Socket& receiver() const { return way_ == Way::Download ? client_ : destination_; }
  // The Windows program passes the urgent byte in line, at its place (see the README).
  bool urgentInLine() const { return way_ != Way::Direct && ServerProcess::IsWindowsProgram(); }
  // A sender blocked on a relay that stalled must not hang the test.
  void UnblockOnFailure() const {
    if (!HasFailure()) return;
    ::shutdown(sender().fd(), SHUT_RDWR);
    ::shutdown(receiver().fd(), SHUT_RDWR);
  }

  Way way_ = Way::Direct;
};

class UrgentData : public UrgentRelay,
                   public ::testing::WithParamInterface<std::tuple<Way, UrgentCase>> {
 protected:
  void SetUp() override {
    UrgentRelay::SetUp();
    Open(std::get<0>(GetParam()));
  }
};

TEST_P(UrgentData, ArrivesAsUrgentAtItsPlaceWithEveryByteAround) {
  const UrgentCase& c = std::get<1>(GetParam());
  const CpuWatch cpu(server_->Pid());
  std::promise<void> taken;
  std::thread sending([&, takenNow = taken.get_future()] {
    EXPECT_TRUE(sender().SendAll(c.before));
    EXPECT_TRUE(sender().SendUrgent(c.urgent));
    if (c.afterOnceTaken) takenNow.wait_for(10s);
    EXPECT_TRUE(sender().SendAll(c.after));
    if (c.endsAfter) sender().ShutdownWrite();
  });

  const Bytes before = receiver().Receive(c.before.size(), 10s);
  EXPECT_EQ(before.size(), c.before.size());
  EXPECT_TRUE(before == c.before);
  if (urgentInLine()) {
    EXPECT_EQ(receiver().Receive(1, 5s), Bytes{c.urgent});
  } else {
    EXPECT_EQ(receiver().ReceiveUrgent(5s), c.urgent) << "no urgent byte";
    EXPECT_TRUE(receiver().AtMark()) << "the urgent mark is not behind the bytes before it";
  }
  taken.set_value();
  const Bytes after = receiver().Receive(c.after.size(), 10s);
  EXPECT_EQ(after.size(), c.after.size());
  EXPECT_TRUE(after == c.after);
  UnblockOnFailure();
  sending.join();
  // The upload's end of stream is not passed on: the destination sees no end.
  if (c.endsAfter && way_ != Way::Upload) {
    EXPECT_TRUE(receiver().SeesEnd(5s));
  } else {
    EXPECT_TRUE(receiver().StaysQuiet(200ms));
  }
  cpu.ExpectNoSpin();
}

// An urgent byte that arrives before the relay starts, in the request's own send (MSG_OOB marks
// its last byte): the client's connection reads it in line from its accept on, so it is relayed
// at its place like any other.
TEST_F(UrgentRelay, ArrivingBehindTheRequestIsRelayedAtItsPlace) {
  client_ = Negotiated();
  const Bytes sent = Concat({IPv4Request(1, "127.0.0.1", listener_.Port()), Text("abX")});
  ASSERT_EQ(::send(client_.fd(), sent.data(), sent.size(), MSG_OOB),
            static_cast<ssize_t>(sent.size()));
  ASSERT_EQ(ReceiveReply(client_).size(), 10u);
  destination_ = listener_.Accept();
  ASSERT_TRUE(destination_);
  way_ = Way::Upload;
  EXPECT_EQ(receiver().Receive(2, 5s), Text("ab"));
  if (urgentInLine()) {
    EXPECT_EQ(receiver().Receive(1, 5s), Text("X"));
  } else {
    EXPECT_EQ(receiver().ReceiveUrgent(5s), 'X') << "no urgent byte";
  }
  EXPECT_TRUE(receiver().StaysQuiet(200ms));
}

class TwoUrgentBytes : public UrgentRelay, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    UrgentRelay::SetUp();
    Open(GetParam());
  }
};

// Two urgent bytes in a row: the second one's mark replaces the first's, here as over a direct
// connection, so the first becomes an ordinary byte unless it was taken in time. A receiver with
// urgent bytes in line sees every byte in order, and the mark at the second.
TEST_P(TwoUrgentBytes, InARowLoseNothingAndTheSecondIsMarked) {
  const int inLine = 1;
  ASSERT_EQ(::setsockopt(receiver().fd(), SOL_SOCKET, SO_OOBINLINE, &inLine, sizeof inLine), 0);
  const CpuWatch cpu(server_->Pid());
  ASSERT_TRUE(sender().SendAll(Text("abc")));
  ASSERT_TRUE(sender().SendUrgent('X'));
  ASSERT_TRUE(sender().SendUrgent('Y'));
  ASSERT_TRUE(sender().SendAll(Text("def")));

  EXPECT_EQ(receiver().Receive(4, 5s), Text("abcX"));
  ASSERT_TRUE(WaitQueued(receiver(), 4, 5s)) << "the bytes behind the mark did not arrive";
  if (!urgentInLine()) {
    EXPECT_TRUE(receiver().AtMark()) << "the second urgent byte is not marked";
  }
  EXPECT_EQ(receiver().Receive(4, 5s), Text("Ydef"));
  EXPECT_TRUE(receiver().StaysQuiet(200ms));
  cpu.ExpectNoSpin();
}

// The next sequence number a connected socket sends, and the next it expects, read through the
// kernel's repair mode (CAP_NET_ADMIN); none when they cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Sequences(const Socket& s) {
  int on = 1, off = 0;
  if (::setsockopt(s.fd(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) return std::nullopt;
  std::uint32_t next[2] = {0, 0};
  bool read = true;
  for (int i = 0; i < 2; ++i) {
    int queue = i == 0 ? TCP_SEND_QUEUE : TCP_RECV_QUEUE;
    socklen_t length = sizeof next[i];
    read = read && ::setsockopt(s.fd(), IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue) == 0 &&
           ::getsockopt(s.fd(), IPPROTO_TCP, TCP_QUEUE_SEQ, &next[i], &length) == 0;
  }
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_REPAIR, &off, sizeof off);
  if (!read) return std::nullopt;
  return std::pair{next[0], next[1]};
}

std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t n, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (n % 2) sum += bytes[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Sends, as if from `from` (a loopback connection to `toPort`), one urgent byte at the sequence
// number that comes after everything `from` has sent, its end of stream included: a segment that
// no well-behaved peer sends, but one the network can deliver. Its receiver takes the byte as
// urgent data, past the end of the stream. False when it cannot be sent.
bool SendUrgentAfterTheEnd(const Socket& from, std::uint16_t toPort, std::uint8_t byte) {
  const auto sequences = Sequences(from);
  if (!sequences) return false;
  std::array<std::uint8_t, 21> segment{};
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    segment[at] = static_cast<std::uint8_t>(v >> 8);
    segment[at + 1] = static_cast<std::uint8_t>(v);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v >> 16));
    put16(at + 2, static_cast<std::uint16_t>(v));
  };
  put16(0, from.LocalPort());
  put16(2, toPort);
  put32(4, sequences->first);
  put32(8, sequences->second);
  segment[12] = 5 << 4;              // a header of five words
  segment[13] = 0x20 | 0x10 | 0x08;  // URG, ACK, PSH
  put16(14, 1024);                   // window
  put16(18, 1);                      // the urgent byte is the first
  segment[20] = byte;
  // The pseudo-header: loopback to loopback, TCP, the segment's length.
  const std::uint32_t pseudo = 2 * (0x7f00 + 0x0001) + IPPROTO_TCP + segment.size();
  put16(16, Checksum(segment.data(), segment.size(), pseudo));

  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  if (raw < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent =
      ::sendto(raw, segment.data(), segment.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(segment.size());
  ::close(raw);
  return sent;
}

// Urgent data that reaches the proxy after the client's end of stream, where nothing reads the
// client's connection any more and nothing will take the byte: the watch for the client's failure
// must not wake for it again and again. The half-closed client keeps its relay.
TEST_F(UrgentRelay, ArrivingAfterTheClientsEndMakesNothingSpin) {
  Open(Way::Upload);
  ASSERT_TRUE(client_.SendAll(Text("abc")));
  client_.ShutdownWrite();
  EXPECT_EQ(destination_.Receive(3), Text("abc"));
  EXPECT_TRUE(destination_.StaysQuiet(200ms)) << "the end of stream was passed on";
  const CpuWatch cpu(server_->Pid());
  ASSERT_TRUE(SendUrgentAfterTheEnd(client_, ServerProcess::Port(), 'X'))
      << "cannot send the segment: " << std::strerror(errno);
  std::this_thread::sleep_for(1s);
  cpu.ExpectNoSpin();
  ASSERT_TRUE(destination_.SendAll(Text("later")));
  EXPECT_EQ(client_.Receive(5), Text("later"));
}

const UrgentCase kCases[] = {
    {"BetweenBytes", Text("abc"), 'X', Text("def")},
    {"FirstByte", {}, 'X', Text("def")},
    {"AloneUntilTaken", Text("abc"), 'X', Text("def"), true},
    {"RightBeforeTheEnd", Text("abc"), 'X', {}, false, true},
    {"InALargeTransfer", RandomBytes(4 << 20, 1), 0xff, RandomBytes(4 << 20, 2)},
};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Way, UrgentCase>>& info) {
  return std::string(WayName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrgentData,
                         ::testing::Combine(::testing::Values(Way::Upload, Way::Download,
                                                              Way::Direct),
                                            ::testing::ValuesIn(kCases)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Ways, TwoUrgentBytes,
                         ::testing::Values(Way::Upload, Way::Download, Way::Direct),
                         [](const auto& info) { return std::string(WayName(info.param)); });

}  // namespace

#include "helper/relay/relay.hpp"

#include "helper/helper.hpp"
#include "helper/relay/relay_chunk.hpp"
#include "helper/runtime/workers.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/memory_stream.hpp"
#include "tests/support/net.hpp"

namespace {

using test_support::Bytes;

// from <- client and to -> destination are loopback pairs; the copy runs on its own thread.
class RelayCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    helper::PrepareProcess();  // as the server runs: no signal for writes to a peer that is gone
    helper::Listener acceptor(context_, {asio::ip::address_v4::loopback(), 0});
    client_ = test_support::Connect("127.0.0.1", acceptor.local_endpoint().port());
    acceptor.accept(from_);
    // As the program's connections have them: urgent bytes in line from the start.
    helper::SetConnectionOptions(from_);
    to_.open(asio::ip::tcp::v4());
    helper::SetConnectionOptions(to_);
    to_.connect(acceptor.local_endpoint());
    helper::Connection destination(context_);
    acceptor.accept(destination);
    destination_ = test_support::Socket(destination.release());
  }

  std::error_code RunCopy(helper::WhenFromFails whenFromFails = helper::WhenFromFails::WaitOn) {
    return test_support::RunToEnd(context_, helper::Copy(from_, to_, whenFromFails));
  }

  // Runs the copies on the test thread until `done`, for at most two seconds.
  template <typename Done>
  void RunUntil(Done done) {
    for (int i = 0; i < 200 && !done(); ++i) context_.run_for(std::chrono::milliseconds(10));
  }

  static bool Queued(int fd, int n) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= n;
  }
  static bool Queued(const test_support::Socket& socket, int n) { return Queued(socket.fd(), n); }

  // Lowers the open-file limit to the descriptors open now, so that the copy can have no pipe.
  // Returns the limit to restore, or a zero limit when it could not be lowered.
  rlimit LeaveNoDescriptorForAPipe() const {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(destination_.fd() + 1);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return rlimit{};
    return saved;
  }

  asio::io_context context_;
  test_support::Socket client_, destination_;
  helper::Connection from_{context_}, to_{context_};
};

TEST_F(RelayCopy, MovesEveryByteAndEndsWithoutErrorAtEndOfStream) {
  const Bytes data = test_support::RandomBytes(4 << 20, 1);
  std::thread sender([&] {
    client_.SendAll(data);
    client_.ShutdownWrite();
  });
  std::error_code ec;
  std::thread copier([&] { ec = RunCopy(); });
  const Bytes received = destination_.Receive(data.size(), std::chrono::seconds(20));
  sender.join();
  copier.join();
  // The copy shuts down nothing: the destination sees no end while `to` stays open.
  EXPECT_TRUE(destination_.StaysQuiet(std::chrono::milliseconds(100)));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

// What the copy moves decides whether its thread polls before sleeping (see PollPolicy).
TEST_F(RelayCopy, TellsItsThreadWhetherItMovesBulkData) {
  const Bytes data = test_support::RandomBytes(8 << 20, 3);
  std::thread sender([&] {
    client_.SendAll(data);
    client_.ShutdownWrite();
  });
  bool pollsAfterBulk = true;
  std::thread copier([&] {
    RunCopy();
    pollsAfterBulk = helper::ThisThreadPollPolicy().PollsBeforeSleep();
  });
  destination_.Receive(data.size(), std::chrono::seconds(20));
  sender.join();
  copier.join();
  EXPECT_FALSE(pollsAfterBulk);
}

TEST_F(RelayCopy, GoesThroughABufferWhenNoPipeCanBeHad) {
  const rlimit saved = LeaveNoDescriptorForAPipe();
  ASSERT_NE(saved.rlim_cur, 0u);

  const Bytes data = test_support::RandomBytes(1 << 20, 2);
  std::thread sender([&] {
    client_.SendAll(data);
    client_.ShutdownWrite();
  });
  const std::error_code ec = RunCopy();
  sender.join();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  to_.close();

  EXPECT_FALSE(ec) << ec.message();
  const Bytes received = destination_.ReceiveToEnd();
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

// The buffer path finds the urgent mark as the splice path does (the process-level suite covers
// that one): an urgent byte first, alone, between bytes and right before the end of stream.
TEST_F(RelayCopy, PassesUrgentBytesAsUrgentThroughABufferToo) {
  const rlimit saved = LeaveNoDescriptorForAPipe();
  ASSERT_NE(saved.rlim_cur, 0u);
  std::error_code ec;
  std::thread copier([&] { ec = RunCopy(); });
  const Bytes ab{'a', 'b'}, cd{'c', 'd'};

  EXPECT_TRUE(client_.SendUrgent('U') && client_.SendAll(ab));
  EXPECT_EQ(destination_.ReceiveUrgent(), 'U');
  EXPECT_TRUE(destination_.AtMark());
  EXPECT_EQ(destination_.Receive(2), ab);
  EXPECT_TRUE(client_.SendUrgent('V'));
  EXPECT_EQ(destination_.ReceiveUrgent(), 'V');
  EXPECT_TRUE(client_.SendAll(cd) && client_.SendUrgent('W'));
  client_.ShutdownWrite();
  EXPECT_EQ(destination_.Receive(2), cd);
  EXPECT_EQ(destination_.ReceiveUrgent(), 'W');
  EXPECT_TRUE(destination_.AtMark());
  if (HasFailure()) client_.Reset();  // a copy stalled at the mark must not hang the test
  copier.join();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(ec) << ec.message();
}

// The look before each read of the buffer path: it takes nothing, tells the urgent byte only when
// it is next, and tells that nothing has arrived while nothing has. A look that said otherwise
// then would let the read that follows take an urgent byte arriving in between as an ordinary one.
struct LookCase {
  const char* name;
  Bytes before;  // ordinary bytes sent first
  bool urgent;   // then the urgent byte
  bool ends;     // then the end of the stream
  std::error_code error;
  bool urgentNext;
};

void PrintTo(const LookCase& c, std::ostream* out) {
  *out << c.name;
}

class LookBeforeARead : public RelayCopy, public ::testing::WithParamInterface<LookCase> {};

TEST_P(LookBeforeARead, TellsWhatComesNextAndTakesNothing) {
  const LookCase& c = GetParam();
  ASSERT_TRUE(client_.SendAll(c.before));
  if (c.urgent) {
    ASSERT_TRUE(client_.SendUrgent('U'));
  }
  if (c.ends) client_.ShutdownWrite();
  ASSERT_TRUE(client_.WaitTaken()) << "what was sent did not arrive";
  const auto unread = [&] {
    int queued = -1;
    ::ioctl(from_.native_handle(), FIONREAD, &queued);
    return queued;
  };
  const int before = unread();

  const auto [error, urgentNext] = helper::detail::UrgentByteNext(from_);
  EXPECT_EQ(error, c.error) << error.message();
  EXPECT_EQ(urgentNext, c.urgentNext);
  EXPECT_EQ(unread(), before) << "the look took bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, LookBeforeARead,
    ::testing::Values(
        LookCase{"Nothing", {}, false, false, make_error_code(asio::error::would_block), false},
        LookCase{"Bytes", {'a', 'b'}, false, false, {}, false},
        LookCase{"UrgentByte", {}, true, false, {}, true},
        LookCase{"BytesBeforeTheUrgentByte", {'a', 'b'}, true, false, {}, false},
        LookCase{"End", {}, false, true, make_error_code(asio::error::eof), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayCopy, EndsWithTheErrorOfAWriteToAPeerThatHasGone) {
  destination_.Close();
  const timeval patience{5, 0};  // the sender gives up rather than hang the test
  ::setsockopt(client_.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::thread sender([&] {
    const Bytes chunk(64 * 1024, 7);
    for (int i = 0; i < 64 && client_.SendAll(chunk); ++i) {
    }
    client_.ShutdownWrite();
  });
  const std::error_code ec = RunCopy();
  from_.close();  // a reset wakes the sender if it is blocked on a full buffer
  sender.join();
  EXPECT_TRUE(ec);
}

TEST_F(RelayCopy, EndsWhenTheOtherDirectionClosesTheSource) {
  asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<void> {
        co_await asio::post(context_, asio::use_awaitable);
        from_.close();
      },
      asio::detached);
  EXPECT_TRUE(RunCopy());
}

// The copy waits for its source's next event once a read has taken all there was. An end of the
// stream that arrives together with the last bytes comes in the same event as they do, and must
// not be left behind them: the copy ends, with every byte out, however its reads and waits
// alternate. The test thread runs the copy, so both arrive while the copy waits unrun.
TEST_F(RelayCopy, EndsAtAnEndThatCameInOneEventWithTheLastBytes) {
  std::optional<std::error_code> result;
  asio::co_spawn(context_, helper::Copy(from_, to_, helper::WhenFromFails::WaitOn),
                 [&](std::exception_ptr, std::error_code ec) { result = ec; });
  ASSERT_TRUE(client_.SendAll("first"));
  RunUntil([&] { return Queued(destination_, 5); });
  ASSERT_TRUE(Queued(destination_, 5)) << "the first bytes were not relayed";
  ASSERT_TRUE(client_.SendAll("last"));
  client_.ShutdownWrite();
  RunUntil([&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value()) << "the copy did not end";
  EXPECT_FALSE(*result) << result->message();
  EXPECT_EQ(destination_.Receive(9, std::chrono::seconds(1)),
            Bytes({'f', 'i', 'r', 's', 't', 'l', 'a', 's', 't'}));
}

// Small pieces that each lie in a page of their own (sent from a file, so the pages are its own)
// take a pipe buffer each: a pipe runs out of buffers long before it runs out of room, and a read
// that an event brings then stops short while more is queued, of which no later event tells.
// Every byte still gets through. The test thread runs the copy, so all the pieces are queued
// before it looks.
TEST_F(RelayCopy, MovesAllOfMorePiecesAtOnceThanAPipeHasBuffers) {
  constexpr int kPieces = 300;
  constexpr std::size_t kPiece = 10;
  constexpr off_t kPage = 4096;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Bytes sent;
  for (int i = 0; i < kPieces; ++i) {
    const Bytes page(kPage, static_cast<std::uint8_t>('a' + i % 26));
    ASSERT_EQ(::pwrite(::fileno(file), page.data(), page.size(), i * kPage), kPage);
    sent.insert(sent.end(), kPiece, page[0]);
  }
  asio::co_spawn(context_, helper::Copy(from_, to_, helper::WhenFromFails::WaitOn), asio::detached);
  ASSERT_TRUE(client_.SendAll("first"));
  RunUntil([&] { return Queued(destination_, 5); });
  ASSERT_EQ(destination_.Receive(5, std::chrono::seconds(1)), Bytes({'f', 'i', 'r', 's', 't'}));
  const int on = 1;
  ::setsockopt(client_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (int i = 0; i < kPieces; ++i) {
    off_t offset = i * kPage;
    ASSERT_EQ(::sendfile(client_.fd(), ::fileno(file), &offset, kPiece), kPiece);
  }
  std::fclose(file);
  const int total = kPieces * static_cast<int>(kPiece);
  for (int i = 0; i < 200 && !Queued(from_.native_handle(), total); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Queued(from_.native_handle(), total)) << "the pieces did not all arrive";
  RunUntil([&] { return Queued(destination_, total); });
  const Bytes received = destination_.Receive(sent.size(), std::chrono::milliseconds(100));
  ASSERT_EQ(received.size(), sent.size()) << "bytes relayed";
  EXPECT_TRUE(received == sent) << "the bytes relayed differ from those sent";
}

// A copy told to end when its source fails, stalled on a destination that takes nothing, ends
// with the source's reset: through splice's pipe and through a buffer.
class StalledCopy : public RelayCopy, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledCopy, EndsWhenItsSourceResetsWhileTheDestinationTakesNothing) {
  const bool throughBuffer = GetParam();
  rlimit saved{};
  if (throughBuffer) {
    saved = LeaveNoDescriptorForAPipe();
    ASSERT_NE(saved.rlim_cur, 0u);
  }
  std::atomic<bool> done = false;
  std::error_code ec;
  std::thread copier([&] {
    ec = RunCopy(helper::WhenFromFails::End);
    done = true;
  });
  client_.SendUntilNothingIsTaken(test_support::RandomBytes(64 * 1024, 4));
  client_.Reset();
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the copy outlived its source's reset";
  if (!done) destination_.Reset();  // its write then fails, and the test goes on
  copier.join();
  if (throughBuffer) ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(ec);
}

INSTANTIATE_TEST_SUITE_P(Paths, StalledCopy, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "ThroughABuffer" : "ThroughAPipe";
});

}  // namespace

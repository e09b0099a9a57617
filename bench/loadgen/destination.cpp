/*
 * Serves the far end of the benchmark's connections from a forked child. StartDestinations binds
 * the listeners before the fork, so the parent knows the ports; the child runs one accept
 * coroutine per listener and deals connections out to several io_contexts, each run by one thread.
 * Serve reads a Header and hands over to the coroutine for its job. When that returns, the socket
 * is destroyed, and this close is the end of stream that clients check for.
 */
#include "loadgen/destination.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "loadgen/pattern.hpp"
#include "loadgen/wire.hpp"

namespace loadgen {
namespace {

using asio::ip::tcp;
// Errors arrive as the first tuple element instead of as exceptions.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 256 * 1024;

asio::awaitable<void> Upload(tcp::socket& s, const Header& header) {
  const auto& pattern = Pattern::Get();
  auto buffer = std::make_unique<std::uint8_t[]>(kChunk);
  std::uint64_t done = 0;
  bool good = true;
  while (done < header.count) {
    const std::size_t want = std::min<std::uint64_t>(kChunk, header.count - done);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer.get(), want), kNothrow);
    if (ec) co_return;
    // A mismatch does not stop the reading: the client can finish writing and then receive the
    // verdict. `done` places each piece in the pattern, whatever size the read returned.
    good = good && pattern.Matches(header.seed, done, buffer.get(), n);
    done += n;
  }
  const std::uint64_t answer = good ? done : kUploadMismatch;
  co_await asio::async_write(s, asio::buffer(&answer, sizeof answer), kNothrow);
}

asio::awaitable<void> Download(tcp::socket& s, const Header& header) {
  const auto& pattern = Pattern::Get();
  std::uint64_t done = 0;
  while (done < header.count) {
    // A count of 600000 goes out as 262144, 262144 and 75712 bytes, straight from the pattern's
    // memory.
    const std::size_t n = std::min<std::uint64_t>(kChunk, header.count - done);
    auto [ec, written] =
        co_await asio::async_write(s, asio::buffer(pattern.At(header.seed, done), n), kNothrow);
    if (ec) co_return;
    done += written;
  }
}

asio::awaitable<void> Echo(tcp::socket& s, const Header& header) {
  std::uint8_t buffer[4096];
  std::uint64_t done = 0;
  while (done < header.count) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buffer, header.count - done);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer, want), kNothrow);
    if (ec) co_return;
    auto [writeError, written] = co_await asio::async_write(s, asio::buffer(buffer, n), kNothrow);
    if (writeError) co_return;
    done += n;
  }
}

asio::awaitable<void> Hold(tcp::socket& s) {
  for (;;) {
    std::uint8_t byte = 0;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), kNothrow);
    // The quit byte is not echoed; leaving closes the connection.
    if (ec || byte == kHoldQuit) co_return;
    auto [writeError, written] = co_await asio::async_write(s, asio::buffer(&byte, 1), kNothrow);
    if (writeError) co_return;
  }
}

asio::awaitable<void> Serve(tcp::socket s) {
  // Filled as raw memory, so both ends must share its layout and byte order.
  Header header{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&header, sizeof header), kNothrow);
  if (ec) co_return;
  switch (header.job) {
    case Job::Upload:
      co_await Upload(s, header);
      break;
    case Job::Download:
      co_await Download(s, header);
      break;
    case Job::Echo:
      co_await Echo(s, header);
      break;
    case Job::Hold:
      co_await Hold(s);
      break;
  }
}

class Contexts {
 public:
  explicit Contexts(unsigned count) : contexts_(count) {}
  // Needs no lock: RunChild calls it before the threads start, and afterwards the accept loops do,
  // all on the first context's thread.
  asio::io_context& Next() { return contexts_[next_++ % contexts_.size()]; }
  asio::io_context& First() { return contexts_.front(); }
  void Run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
      threads.emplace_back([this, i] { contexts_[i].run(); });
    }
    contexts_.front().run();
    for (auto& thread : threads) thread.join();
  }

 private:
  std::vector<asio::io_context> contexts_;
  std::size_t next_ = 0;
};

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, Contexts& contexts) {
  for (;;) {
    // Chosen before the accept because the new socket is bound to it; Serve is spawned on the same
    // context, so a connection stays on one thread.
    auto& context = contexts.Next();
    auto [ec, s] = co_await acceptor.async_accept(context, kNothrow);
    if (ec) {
      // Out of descriptors, most likely: wait instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kNothrow);
      continue;
    }
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(context, Serve(std::move(s)), asio::detached);
  }
}

// Keeps every context running while it has no connection.
[[noreturn]] void RunChild(const std::vector<int>& fds, unsigned threads) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Contexts contexts(threads ? threads : 1);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // One turn per context gives each its own guard; an io_context without work would return from
  // run() at once.
  for (unsigned i = 0; i < threads; ++i) guards.push_back(asio::make_work_guard(contexts.Next()));
  for (int fd : fds) {
    // Held by pointer because AcceptLoop keeps a reference while the vector grows.
    acceptors.push_back(std::make_unique<tcp::acceptor>(contexts.First(), tcp::v4(), fd));
    asio::co_spawn(contexts.First(), AcceptLoop(*acceptors.back(), contexts), asio::detached);
  }
  contexts.Run();
  ::_exit(0);
}

int Listen(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zero port lets the system choose, and getsockname then overwrites `address` with the
  // chosen port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loadgen: destination listener");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

Destinations StartDestinations(unsigned ports, unsigned threads) {
  Destinations result;
  std::vector<int> fds;
  for (unsigned i = 0; i < ports; ++i) {
    std::uint16_t port = 0;
    const int fd = Listen(port);
    if (fd < 0) return result;
    fds.push_back(fd);
    result.Ports.push_back(port);
  }
  Pattern::Get();  // built once, before the fork, for both processes
  const pid_t pid = ::fork();
  if (pid < 0) std::perror("loadgen: fork");
  if (pid == 0) RunChild(fds, threads);
  // Only the child's copies stay open, so the ports stop listening when it is killed.
  for (int fd : fds) ::close(fd);
  result.Pid = pid;
  return result;
}

void StopDestinations(const Destinations& destinations) {
  // kill with -1 would signal all processes this user may signal, and 0 its own process group.
  if (destinations.Pid <= 0) return;
  ::kill(destinations.Pid, SIGKILL);
  ::waitpid(destinations.Pid, nullptr, 0);
}

}  // namespace loadgen

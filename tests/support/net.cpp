/*
 * Opens, accepts and exchanges data over blocking TCP descriptors, each owned by one Socket that
 * closes it when destroyed or overwritten. Receiving waits in poll for the time left and only then
 * calls recv, so no descriptor needs non-blocking mode; SendAll and Connect have no time limit of
 * their own. Ordinary failures come back as an empty Socket, false or short data, while a bad
 * address or a listener that cannot start throws. Connect and Listener share one address builder,
 * which picks IPv4 or IPv6 from the text.
 */
#include "tests/support/net.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace test_support {
namespace {

// An end of stream or a socket error counts as readable too, so the recv that follows must tell
// them from data. On a listener it means a connection is waiting.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A negative count would make poll wait without limit, so the deadline loops check the time left
  // before they come here.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Tries the text as IPv4, then as IPv6. The length must be that of the chosen family's structure,
// not of the whole storage, and the zeroed storage leaves the remaining fields at their defaults.
Address MakeAddress(const std::string& ip, std::uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof *v6;
  } else {
    throw std::invalid_argument("not an IP literal: " + ip);
  }
  return a;
}

// Zeroed storage, as left by a failed name query, has no family, takes the IPv6 path and gives
// port 0.
std::uint16_t PortOf(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes the descriptor held so far before taking the other one. Without the self check, moving a
// Socket onto itself would close its descriptor and leave it empty.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  Close();
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second Close, or the destructor after it, harmless; the kernel
  // may have given the same number to another file by then.
  fd_ = -1;
}

void Socket::Reset() {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

bool Socket::SendAll(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error; the default SIGPIPE would
    // end the test process. A send may take only part: of 10 bytes it may take 4, and the next
    // round offers the other 6.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool Socket::SendAll(const std::string& text) const {
  return SendAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Socket::SendUntilNothingIsTaken(std::span<const std::uint8_t> chunk) const {
  const auto start = std::chrono::steady_clock::now();
  auto lastTaken = start;
  while (std::chrono::steady_clock::now() - lastTaken < 300ms &&
         std::chrono::steady_clock::now() - start < 10s) {
    // A partial send counts as progress, yet the next one starts at the front of the chunk again,
    // so the stream is not a row of whole chunks. An error counts as nothing taken.
    if (::send(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      lastTaken = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
}

Bytes Socket::Receive(std::size_t n, std::chrono::milliseconds timeout) const {
  Bytes bytes(n);
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and ends the wait. What has arrived by then is
    // still returned.
    if (left.count() <= 0 || !WaitReadable(fd_, left)) break;
    const ssize_t r = ::recv(fd_, bytes.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

Bytes Socket::ReceiveToEnd(bool* ended, std::chrono::milliseconds timeout) const {
  StreamEnd end = StreamEnd::None;
  Bytes bytes = ReceiveUntilEnd(&end, timeout);
  // A reset counts as ended here just as a clean end does; callers that must tell them apart use
  // ReceiveUntilEnd.
  if (ended) *ended = end != StreamEnd::None;
  return bytes;
}

Bytes Socket::ReceiveUntilEnd(StreamEnd* end, std::chrono::milliseconds timeout) const {
  Bytes bytes;
  std::uint8_t chunk[65536];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  *end = StreamEnd::None;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_, left)) return bytes;
    const ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is the peer's orderly end and a negative result is reported as a reset, whatever the
    // error. Bytes read earlier are returned in both cases.
    if (r <= 0) {
      *end = r == 0 ? StreamEnd::Clean : StreamEnd::Reset;
      return bytes;
    }
    bytes.insert(bytes.end(), chunk, chunk + r);
  }
}

bool Socket::WaitTaken(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int queued = 0;
  // SIOCOUTQ counts the bytes still in the send queue, sent or not, that lack an acknowledgement.
  // Zero says the peer's kernel has them, not that its program has read them.
  while (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return queued == 0;
}

bool Socket::SeesEnd(std::chrono::milliseconds timeout) const {
  if (!WaitReadable(fd_, timeout)) return false;
  std::uint8_t byte;
  // If a data byte is there instead of the end, this takes it out of the stream and later reads
  // will miss it.
  return ::recv(fd_, &byte, 1, 0) <= 0;
}

bool Socket::StaysQuiet(std::chrono::milliseconds period) const {
  // An end of stream makes the socket readable, so it breaks the quiet just as a byte does.
  return !WaitReadable(fd_, period);
}

void Socket::ShutdownWrite() const {
  ::shutdown(fd_, SHUT_WR);
}

bool Socket::SendUrgent(std::uint8_t byte) const {
  return ::send(fd_, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1;
}

std::optional<std::uint8_t> Socket::ReceiveUrgent(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLPRI, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    std::uint8_t byte = 0;
    // The urgent mark can be announced before its byte arrives. The read then fails with POLLPRI
    // set, and the loop tries again within the same deadline.
    if (::recv(fd_, &byte, 1, MSG_OOB) == 1) return byte;
    // POLLHUP or POLLERR: no urgent byte is coming.
    if (!(p.revents & POLLPRI)) return {};
  }
}

bool Socket::AtMark() const {
  return ::sockatmark(fd_) == 1;
}

std::uint16_t Socket::LocalPort() const {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
  return PortOf(s);
}

// On a socket without a peer the query fails, the storage stays zero and the result is 0.
std::uint16_t Socket::PeerPort() const {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&s), &len);
  return PortOf(s);
}

Socket Connect(const std::string& ip, std::uint16_t port) {
  const Address a = MakeAddress(ip, port);
  Socket s(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    return Socket{};
  }
  // Without TCP_NODELAY, small writes could be held back until earlier ones are acknowledged,
  // which would blur what a test sends and when.
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

Listener::Listener(const std::string& ip, std::uint16_t port) {
  const Address a = MakeAddress(ip, port);
  socket_ = Socket(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The backlog lets clients finish connecting before Accept is called.
  if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 ||
      ::listen(socket_.fd(), 1024) != 0) {
    throw std::runtime_error("cannot listen on " + ip + ": " + std::strerror(errno));
  }
  // With port 0 the kernel chooses at bind, so the real number has to be read back.
  port_ = socket_.LocalPort();
}

Socket Listener::Accept(std::chrono::milliseconds timeout) const {
  if (!WaitReadable(socket_.fd(), timeout)) return Socket{};
  // A failed accept gives -1, which is the same empty Socket as a timeout.
  return Socket(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

// The same seed gives the same bytes, so a receiver can rebuild the expected data instead of
// keeping it.
Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

}  // namespace test_support

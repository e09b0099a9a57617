/*
 * Opens TCP connections with bounded waits, straight to a loopback destination or through a SOCKS5
 * proxy, and moves whole buffers over them. Open sets the timeouts before connecting and, on a
 * proxied route, completes the handshake, so a returned socket is ready for the job header.
 * Transfers resume after short counts and signals; a timeout counts as failure.
 */
#include "loadgen/client.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace loadgen {
namespace {

void SetTimeouts(int fd, int timeoutMs) {
  // 1500 ms becomes 1 s and 500000 us; 0 would mean no limit. On Linux the send timeout bounds
  // connect as well.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Method negotiation and CONNECT to 127.0.0.1:port; the reply must be success with an IPv4 address.
bool Handshake(int fd, std::uint16_t port, std::string& error) {
  const std::uint8_t greeting[] = {5, 1, 0};
  std::uint8_t selection[2];
  if (!WriteFull(fd, greeting, sizeof greeting) || !ReadFull(fd, selection, sizeof selection)) {
    error = Errno("greeting");
    return false;
  }
  if (selection[0] != 5 || selection[1] != 0) {
    error = "method selection refused";
    return false;
  }
  // The port goes high byte first: 8080 is sent as 31, 144.
  const std::uint8_t request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)};
  std::uint8_t reply[10];
  if (!WriteFull(fd, request, sizeof request) || !ReadFull(fd, reply, 4)) {
    error = Errno("request");
    return false;
  }
  if (reply[0] != 5 || reply[1] != 0 || reply[3] != 1) {
    error = "connect refused, reply " + std::to_string(reply[1]);
    return false;
  }
  // The bound address and port are not used, but left unread they would be taken for the
  // destination's first bytes.
  if (!ReadFull(fd, reply + 4, 6)) {
    error = Errno("reply address");
    return false;
  }
  return true;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // The old descriptor moves into `other` and is closed when that is destroyed.
  std::swap(fd_, other.fd_);
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

sockaddr_in Loopback(std::uint16_t port, std::uint8_t lastByte) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Built in host order, with 127 in the top byte and lastByte in the lowest, then swapped to
  // network order.
  address.sin_addr.s_addr = htonl((127u << 24) | lastByte);
  return address;
}

Socket Open(const Route& route, std::uint16_t port, int timeoutMs, std::string& error,
            const sockaddr_in* source) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    error = Errno("socket");
    return {};
  }
  SetTimeouts(s.Fd(), timeoutMs);
  const int one = 1;
  ::setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (source) {
    // The port is then picked at connect time for the whole address pair, not per source address.
    ::setsockopt(s.Fd(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(s.Fd(), reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0) {
      error = Errno("bind");
      return {};
    }
  }
  const sockaddr_in target = route.Proxy ? *route.Proxy : Loopback(port);
  if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    error = Errno("connect");
    return {};
  }
  // On failure `s` goes out of scope and closes the half-negotiated connection.
  if (route.Proxy && !Handshake(s.Fd(), port, error)) return {};
  return s;
}

bool SendHeader(const Socket& s, const Header& header) {
  return WriteFull(s.Fd(), &header, sizeof header);
}

bool ReadFull(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE that
    // ends the process.
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool ReadsEnd(int fd) {
  std::uint8_t byte;
  for (;;) {
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // An unexpected byte, a timeout and a reset all give false.
    return got == 0;
  }
}

}  // namespace loadgen
